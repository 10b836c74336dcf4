#include "telemetry/report_client.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <vector>

#include "core/build_config.h"
#include "core/http.h"
#include "core/runtime.h"
#include "telemetry/logging.h"
#include "telemetry/safe_format.h"

namespace qxr::report {
namespace {

constexpr std::size_t kQueueCapacity = 64;
constexpr std::size_t kCrashBufferSize = 256 * 1024;
constexpr int kCrashFrames = 64;

std::string client_name() {
  return std::string("qxr.report/") + build::kVersion;
}

pid_t current_tid() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

void write_byte(int fd, char c) {
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Waits until `fd` is readable or `timeout` passes. Async-signal-safe.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long long left = timeout.count();
  while (left > 0) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    left = timeout.count() -
           ((now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1'000'000);
  }
  return false;
}

}  // namespace

class Client {
 public:
  Client(ClientOptions options, Dsn dsn)
      : options_(std::move(options)),
        dsn_(std::move(dsn)),
        url_(dsn_.envelope_url()),
        auth_(dsn_.auth_header(client_name())) {}

  Status start();
  std::string capture(Event event);
  void add_breadcrumb(Breadcrumb crumb);
  bool flush(std::chrono::milliseconds timeout);
  void close();
  void capture_crash(const crash::CrashRecord& record);
  void wait_after_crash(const crash::CrashRecord& record, std::chrono::milliseconds timeout);

 private:
  void run();
  void send(const std::string& envelope);
  // `sent_at`: the header's send time, left out when it cannot be known.
  std::string envelope_head(const std::string& event_id, bool sent_at = true) const;
  void capture_signal(const crash::CrashRecord& record);

  const ClientOptions options_;
  const Dsn dsn_;
  const std::string url_;
  const std::string auth_;
  std::optional<http::Client> http_;

  std::mutex crumbs_m_;  // guards crumbs_
  std::deque<Breadcrumb> crumbs_;

  std::mutex m_;  // guards queue_, busy_, stop_
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stop_ = false;

  // The transport waits on wake_; it answers a crash report on done_.
  int wake_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  rt::Thread thread_;
  std::atomic<pid_t> transport_tid_{0};

  // The report of a fatal signal, written inside the signal handler into
  // memory prepared here: the envelope up to the payload's variable members.
  std::string crash_head_;
  std::unique_ptr<char[]> crash_buf_;
  std::size_t crash_len_ = 0;
  std::atomic<bool> crash_claimed_{false};
  std::atomic<int> crash_state_{0};  // 0 none, 1 queued, 2 sent
};

namespace {
// The most bytes of a receiver's reply that the transport reads.
constexpr std::size_t kMaxReplyBytes = 4096;

std::atomic<Client*> g_client{nullptr};
std::once_flag g_hook_once;

// Closed clients stay here, reachable, for the life of the process.
void keep_closed(Client* client) {
  static std::mutex lock;
  static auto* kept = new std::vector<Client*>;  // NOLINT: never freed
  std::lock_guard guard(lock);
  kept->push_back(client);
}
}  // namespace

Status Client::start() {
  http::ClientOptions http_options;
  http_options.timeouts.connect = std::chrono::seconds(2);
  http_options.timeouts.total = std::chrono::seconds(5);
  http_options.redirects = http::no_redirects();
  // The receiver's answer is never used: a few KiB of it are read, however
  // long it says it is.
  http_options.max_body_bytes = kMaxReplyBytes;
  http_options.extra_ca_file = options_.extra_ca_file;
  auto http = http::Client::create(std::move(http_options));
  if (!http) return std::move(http).error();
  http_.emplace(std::move(*http));

  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(done_, O_CLOEXEC | O_NONBLOCK) != 0)
    return Err("failed to create the reporting transport's pipes");

  // Prepared now so that the signal handler only copies and formats.
  Event tmpl;
  tmpl.event_id = new_event_id();
  tmpl.level = "fatal";
  tmpl.release = options_.release;
  tmpl.environment = options_.environment;
  if (options_.before_send) tmpl = options_.before_send(std::move(tmpl));
  Json payload = event_json(tmpl);
  payload.erase("timestamp");
  std::string body = json::compact(payload);
  body.pop_back();  // the closing brace: the handler adds its members
  // Without a send time: one written now would be stale by the time of the
  // crash, and the receiver would shift the report's times by the gap.
  crash_head_ =
      envelope_head(tmpl.event_id, /*sent_at=*/false) + "{\"type\":\"event\"}\n" + body + ",";
  crash_buf_ = std::make_unique<char[]>(kCrashBufferSize);
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder before any signal needs it

  // The thread names itself before its body runs: once the body has begun,
  // the name is in place.
  std::promise<void> begun;
  auto begun_future = begun.get_future();
  auto thread = rt::Thread::spawn("report-sender", [this, &begun] {
    transport_tid_.store(current_tid());
    begun.set_value();
    run();
  });
  if (!thread) return Err("cannot start the report sender thread: " + thread.error().message());
  thread_ = std::move(*thread);
  begun_future.wait();
  return {};
}

std::string Client::envelope_head(const std::string& event_id, bool sent_at) const {
  Json head = Json::object();
  head["event_id"] = event_id;
  head["dsn"] = dsn_.text();
  if (sent_at) head["sent_at"] = time::format_rfc3339(time::now());
  return json::compact(head) + "\n";
}

std::string Client::capture(Event e) {
  if (options_.sample_rate < 1.0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= options_.sample_rate) return {};
  }
  if (e.event_id.empty()) e.event_id = new_event_id();
  if (e.timestamp == time::TimePoint{}) e.timestamp = time::now();
  if (!e.release) e.release = options_.release;
  if (!e.environment) e.environment = options_.environment;
  {
    std::lock_guard lock(crumbs_m_);
    e.breadcrumbs.insert(e.breadcrumbs.begin(), crumbs_.begin(), crumbs_.end());
  }
  if (options_.attach_stacktrace && !e.exception && !e.threads) {
    e.threads = Json{
        {"values", Json::array({Json{{"current", true}, {"stacktrace", current_stacktrace(2)}}})}};
  }
  if (options_.before_send) e = options_.before_send(std::move(e));
  std::string id = e.event_id;
  std::string payload = json::compact(event_json(e));
  std::string envelope = envelope_head(id) +
                         json::compact(Json{{"type", "event"}, {"length", payload.size()}}) + "\n" +
                         payload + "\n";
  {
    std::lock_guard lock(m_);
    if (stop_ || queue_.size() >= kQueueCapacity) return {};
    queue_.push_back(std::move(envelope));
  }
  write_byte(wake_[1], 'e');
  return id;
}

void Client::add_breadcrumb(Breadcrumb crumb) {
  std::lock_guard lock(crumbs_m_);
  crumbs_.push_back(std::move(crumb));
  while (crumbs_.size() > options_.max_breadcrumbs) crumbs_.pop_front();
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return idle_cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
}

void Client::close() {
  bool sent = flush(options_.shutdown_timeout);
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  write_byte(wake_[1], 's');
  // A transport still stuck in a request is left to finish on its own.
  if (sent) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void Client::send(const std::string& envelope) {
  http::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}};
  request.body = envelope;
  // A report that cannot be delivered is lost; nothing else depends on it.
  (void)http_->send(request);
}

void Client::run() {
  while (true) {
    wait_readable(wake_[0], std::chrono::hours(24));
    drain(wake_[0]);
    if (crash_state_.load(std::memory_order_acquire) == 1) {
      send(std::string(crash_buf_.get(), crash_len_));
      crash_state_.store(2, std::memory_order_release);
      write_byte(done_[1], 'd');
    }
    while (true) {
      std::string envelope;
      {
        std::lock_guard lock(m_);
        if (queue_.empty()) {
          busy_ = false;
          idle_cv_.notify_all();
          if (stop_) return;
          break;
        }
        envelope = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      send(envelope);
    }
  }
}

void Client::capture_crash(const crash::CrashRecord& r) {
  if (r.signal != 0) {
    capture_signal(r);
    return;
  }
  Event e;
  e.level = "fatal";
  if (r.payload == crash::PayloadKind::Text) e.message = std::string(r.message);
  Json value = Json::object();
  value["type"] = std::string(r.kind);
  if (r.payload == crash::PayloadKind::Text) value["value"] = std::string(r.message);
  value["mechanism"] = Json{{"type", "panic"}, {"handled", false}};
  value["stacktrace"] = current_stacktrace(3);
  e.exception = Json{{"values", Json::array({std::move(value)})}};
  capture(std::move(e));
}

// Inside a signal handler: no allocation, no lock.
void Client::capture_signal(const crash::CrashRecord& r) {
  if (crash_claimed_.exchange(true)) return;  // one signal report per process
  crash::FixedWriter w(crash_buf_.get(), kCrashBufferSize - 4);
  w.put(crash_head_);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  w.put("\"timestamp\":");
  w.put_uint(static_cast<std::uint64_t>(now.tv_sec));
  w.put(",\"message\":");
  w.put_quoted(r.message);
  w.put(",\"exception\":{\"values\":[{\"type\":");
  w.put_quoted(r.kind);
  w.put(",\"value\":");
  w.put_quoted(r.message);
  w.put(",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"meta\":{\"signal\":{");
  w.put("\"number\":");
  w.put_uint(static_cast<std::uint64_t>(r.signal));
  w.put(",\"name\":");
  w.put_quoted(r.kind);
  w.put("}}},\"stacktrace\":{\"frames\":[");
  void* frames[kCrashFrames];
  int n = ::backtrace(frames, kCrashFrames);
  for (int i = n - 1; i >= 0; --i) {
    w.put("{\"instruction_addr\":\"");
    w.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    w.put(i > 0 ? "\"}," : "\"}");
  }
  w.put("]}}]}}\n");
  crash_len_ = w.size();
  crash_state_.store(1, std::memory_order_release);
  write_byte(wake_[1], 'c');
}

void Client::wait_after_crash(const crash::CrashRecord& r, std::chrono::milliseconds timeout) {
  // The transport cannot send while its own thread is the one crashing.
  if (current_tid() == transport_tid_.load()) return;
  if (r.signal != 0) {
    // Another thread may have claimed the one signal report and still be
    // writing it: wait for the transport's answer to that report as well.
    if (crash_claimed_.load(std::memory_order_acquire)) wait_readable(done_[0], timeout);
    return;
  }
  flush(timeout);
}

ClientGuard& ClientGuard::operator=(ClientGuard&& o) noexcept {
  if (this != &o) {
    ClientGuard old(std::move(*this));
    client_ = std::exchange(o.client_, nullptr);
  }
  return *this;
}

ClientGuard::~ClientGuard() {
  if (client_ == nullptr) return;
  Client* expected = client_;
  g_client.compare_exchange_strong(expected, nullptr);
  // Closed but never freed: a thread that loaded the pointer may still use it.
  client_->close();
  keep_closed(client_);
}

Result<ClientGuard> init(ClientOptions options) {
  if (options.dsn.empty()) return ClientGuard();
  auto dsn = Dsn::parse(options.dsn);
  if (!dsn) return Error("invalid value for DSN", std::move(dsn).error());
  auto* client = new Client(std::move(options), std::move(*dsn));  // NOLINT: see ~ClientGuard
  if (auto status = client->start(); !status) {
    std::fprintf(stderr, "error reporting is off: %s\n", status.error().message().c_str());
    keep_closed(client);
    return ClientGuard();
  }
  g_client.store(client, std::memory_order_release);
  std::call_once(g_hook_once, [] {
    crash::CrashHook next = crash::take_crash_hook();
    crash::set_crash_hook([next](const crash::CrashRecord& r) {
      if (Client* c = g_client.load(std::memory_order_acquire)) c->capture_crash(r);
      next(r);
    });
  });
  return ClientGuard(client);
}

std::string capture_event(Event event) {
  Client* c = g_client.load(std::memory_order_acquire);
  return c != nullptr ? c->capture(std::move(event)) : std::string();
}

void add_breadcrumb(Breadcrumb crumb) {
  if (Client* c = g_client.load(std::memory_order_acquire)) c->add_breadcrumb(std::move(crumb));
}

bool flush(std::chrono::milliseconds timeout) {
  Client* c = g_client.load(std::memory_order_acquire);
  return c == nullptr || c->flush(timeout);
}

void flush_after_crash(const crash::CrashRecord& record, std::chrono::milliseconds timeout) {
  if (Client* c = g_client.load(std::memory_order_acquire)) c->wait_after_crash(record, timeout);
}

void bridge_log_record(const log::Record& r) {
  if (g_client.load(std::memory_order_acquire) == nullptr) return;
  if (r.level > log::Level::Info) return;
  Json fields = Json::object();
  for (const auto& f : r.fields) fields[std::string(f.name)] = f.value;
  if (r.level == log::Level::Error) {
    Event e;
    e.timestamp = r.time;
    e.level = "error";
    e.logger = std::string(r.target);
    e.message = std::string(r.message);
    e.extra = std::move(fields);
    capture_event(std::move(e));
    return;
  }
  Breadcrumb crumb;
  crumb.timestamp = r.time;
  crumb.level = level_name(static_cast<int>(r.level));
  crumb.category = std::string(r.target);
  crumb.message = std::string(r.message);
  crumb.data = std::move(fields);
  add_breadcrumb(std::move(crumb));
}

}  // namespace qxr::report
