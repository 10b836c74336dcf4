#include "shell/plugins/http.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/runtime.h"
#include "shell/plugins/id_table.h"
#include "shell/plugins/plugin_args.h"
#include "shell/plugins/url_pattern.h"

namespace qxr::shell::plugins {
namespace {

// Body bytes a response may hold unread before its transfer waits for the
// page to read them.
constexpr std::size_t kBodyBufferLimit = 1 << 20;
// The most body bytes one fetch_read_body answers.
constexpr std::size_t kReadPiece = 256 << 10;
// Redirects followed when the page names no limit.
constexpr std::uint32_t kDefaultMaxRedirections = 20;
// Requests the page may hold at once, from `fetch` until their body has been
// read or they were given up; one more is refused.
constexpr std::size_t kMaxOpenFetches = 64;
// How long a request may wait for the page, which neither reads it nor
// waits for it, before it is given up.
constexpr std::chrono::milliseconds kDefaultUnreadLimit = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;

std::mutex g_hook_mutex;  // guards the two below
std::function<void(http::ClientOptions&)> g_client_hook;
std::chrono::milliseconds g_unread_limit = kDefaultUnreadLimit;

std::chrono::milliseconds unread_limit() {
  std::lock_guard lock(g_hook_mutex);
  return g_unread_limit;
}

// One request from `fetch` until its body has been read or it was given up.
struct Fetch {
  http::Request request;
  UrlScope scope;
  std::uint32_t max_redirections = kDefaultMaxRedirections;

  std::mutex m;  // guards everything below
  std::condition_variable changed;
  bool sent = false;
  bool cancelled = false;
  Clock::time_point touched = Clock::now();  // the page's last call on it
  bool awaited = false;                      // a call of the page waits on it
  // A body read of the page is under way (one at a time); while nothing
  // has arrived for it, its reply waits here, not on a thread, until
  // `read_deadline`.
  bool reading = false;
  std::optional<Reply> waiting;
  Clock::time_point read_deadline;
  // Received, not yet read: the pieces as they came, so that no buffer of
  // the whole grows (and none stays with the allocator once they are read).
  std::deque<std::string> body;
  std::size_t body_size = 0;
  bool body_done = false;
  std::optional<std::string> body_error;
};

// Counts the pages that have left the window: a request prepared for one
// that has left is not kept.
std::atomic<std::uint64_t> g_pages_left{0};

IdTable<Fetch>& fetches() {
  static auto* table = new IdTable<Fetch>;
  return *table;
}

// The page's call on the request has been answered; the unread clock starts.
// Under the request's lock.
void answered(Fetch& fetch) {
  fetch.touched = Clock::now();
  fetch.awaited = false;
  fetch.changed.notify_all();
}

// As answered, for the body read under way.
void read_answered(Fetch& fetch) {
  fetch.reading = false;
  answered(fetch);
}

// A body read's answer, given once the request's lock is let go.
struct ReadAnswer {
  Reply reply;
  Result<Json> result;
  bool forget = false;  // the request is done with: its id goes
};

void give(std::uint32_t rid, std::optional<ReadAnswer> answer);

// Stops the transfer of a request taken from the table and fails every call
// still waiting on it.
void give_up(Fetch& fetch) {
  std::optional<Reply> read;
  {
    std::lock_guard lock(fetch.m);
    fetch.cancelled = true;
    read = std::exchange(fetch.waiting, std::nullopt);
    if (read) read_answered(fetch);
    fetch.changed.notify_all();
  }
  if (read) read->err("fetch request cancelled");
}

// Whether the page has left the request alone for `limit`; under its lock.
bool left_unread(const Fetch& fetch, Clock::time_point now, std::chrono::milliseconds limit) {
  return !fetch.awaited && !fetch.reading && now - fetch.touched >= limit;
}

// Gives up every request the page has left unread for the limit.
void drop_unread() {
  const auto now = Clock::now();
  const auto limit = unread_limit();
  auto dropped = fetches().take_if([&](Fetch& f) {
    std::lock_guard lock(f.m);
    return left_unread(f, now, limit);
  });
  for (auto& f : dropped) give_up(*f);
}

std::string unknown_request(std::uint32_t rid) {
  return fmt::format("fetch request {} does not exist", rid);
}

Json head_json(const http::Response& r, std::uint32_t rid) {
  Json headers = Json::array();
  for (const auto& h : r.headers) headers.push_back(Json::array({h.name, h.value}));
  return Json{{"status", r.status},
              {"statusText", std::string(http::reason_phrase(r.status))},
              {"url", r.final_url},
              {"headers", std::move(headers)},
              {"rid", rid}};
}

// Whether a body read has something to answer; under the request's lock.
bool has_news(const Fetch& fetch) {
  return fetch.cancelled || fetch.body_done || fetch.body_size > 0;
}

// The answer of a body read from what has arrived (has_news); under the
// request's lock.
ReadAnswer read_answer(Fetch& fetch, Reply reply) {
  read_answered(fetch);
  if (fetch.cancelled) return {std::move(reply), Err("fetch request cancelled")};
  if (fetch.body_size == 0 && fetch.body_error)
    return {std::move(reply), Err(*fetch.body_error), true};
  std::string piece;
  while (!fetch.body.empty() && piece.size() < kReadPiece) {
    std::string& front = fetch.body.front();
    const std::size_t n = std::min(front.size(), kReadPiece - piece.size());
    piece.append(front, 0, n);
    if (n == front.size()) {
      fetch.body.pop_front();
    } else {
      front.erase(0, n);
    }
  }
  fetch.body_size -= piece.size();
  const bool done = fetch.body_size == 0 && fetch.body_done && !fetch.body_error;
  return {std::move(reply), Json{{"data", byte_array(piece)}, {"done", done}}, done};
}

void give(std::uint32_t rid, std::optional<ReadAnswer> answer) {
  if (!answer) return;
  if (answer->forget) fetches().take(rid);
  answer->reply.answer(std::move(answer->result));
}

// The answer of the read waiting on the request, now that something arrived
// for it; under the request's lock.
std::optional<ReadAnswer> answer_waiting(Fetch& fetch) {
  if (!fetch.waiting || !has_news(fetch)) return std::nullopt;
  Reply reply = *std::exchange(fetch.waiting, std::nullopt);
  return read_answer(fetch, std::move(reply));
}

// Ends the wait of a read to which nothing came within the limit: the
// request is given up, as one the page leaves unread that long is. From the
// transfer's thread, which looks every 50 ms.
void read_expired(std::uint32_t rid, Fetch& fetch) {
  std::optional<Reply> late;
  {
    std::lock_guard lock(fetch.m);
    if (!fetch.waiting || Clock::now() < fetch.read_deadline) return;
    late = std::exchange(fetch.waiting, std::nullopt);
    read_answered(fetch);
    fetch.cancelled = true;
  }
  fetches().take(rid);
  late->err(fmt::format("fetch request {} was given up: no body arrived within {} ms", rid,
                        unread_limit().count()));
}

// Data as a byte array of more elements than this is read into bytes on the
// blocking pool, where the call's body is let go too.
constexpr std::size_t kInlineDataItems = 64 << 10;

// The request of a fetch call, for the page that was in the window when
// `pages_left` pages had left it.
Result<Json> prepare(const PluginCall& pc, std::uint64_t pages_left) {
  const Call& call = pc.call;
  Args args(call);
  QXR_TRY(auto url_text, args.req<std::string>("url"));
  QXR_TRY(auto method, args.opt<std::string>("method"));
  QXR_TRY(auto headers, header_pairs_arg(call, "headers"));
  QXR_TRY(auto data, bytes_arg(call, "data"));
  QXR_TRY(auto connect_ms, args.opt<std::uint64_t>("connectTimeout"));
  QXR_TRY(auto max_redirections, args.opt<std::uint32_t>("maxRedirections"));

  auto url = url::parse(url_text);
  if (!url) return Err("invalid URL " + url_text + ": " + url.error().message());
  if (url->scheme() != "http" && url->scheme() != "https")
    return Err("fetch supports only http and https URLs, not " + url_text);
  auto fetch = std::make_shared<Fetch>();
  for (const ScopeLists* s : pc.command_scopes) {
    for (const Json& v : s->allow) fetch->scope.add_allowed(v);
    for (const Json& v : s->deny) fetch->scope.add_denied(v);
  }
  if (pc.global_scope != nullptr) {
    for (const Json& v : pc.global_scope->allow) fetch->scope.add_allowed(v);
    for (const Json& v : pc.global_scope->deny) fetch->scope.add_denied(v);
  }
  if (!fetch->scope.permits(*url)) return Err("URL not allowed by the HTTP scope: " + url->href());

  fetch->request.method = method.value_or("GET");
  fetch->request.url = url->href();
  fetch->request.headers = std::move(headers);
  if (data) fetch->request.body = std::move(*data);
  if (connect_ms) fetch->request.timeouts.connect = std::chrono::milliseconds(*connect_ms);
  if (max_redirections) fetch->max_redirections = *max_redirections;
  drop_unread();
  auto rid = fetches().add_within(std::move(fetch), kMaxOpenFetches);
  if (!rid)
    return Err(
        fmt::format("too many fetch requests open ({}): read their bodies or cancel them first",
                    kMaxOpenFetches));
  // Counted before the page's requests are given up, so one added after
  // that is seen here.
  if (g_pages_left.load() != pages_left) {
    if (auto taken = fetches().take(*rid)) give_up(*taken);
    return Err("fetch request refused: its page left the window");
  }
  return Json(*rid);
}

void fetch(PluginCall& pc) {
  const std::uint64_t pages_left = g_pages_left.load();
  auto data = member_arg(pc.call, "data");
  if (data && *data != nullptr && (*data)->is_array() && (*data)->size() > kInlineDataItems) {
    rt::spawn_blocking(
        [pc = std::move(pc), pages_left] { pc.call.reply.answer(prepare(pc, pages_left)); });
    return;
  }
  pc.call.reply.answer(prepare(pc, pages_left));
}

Result<http::Client> client_for(const std::shared_ptr<Fetch>& fetch) {
  http::ClientOptions options;
  if (fetch->max_redirections == 0) {
    options.redirects = http::no_redirects();
  } else {
    options.redirects = [fetch](const http::RedirectStep& step) -> Status {
      if (step.chain.size() > fetch->max_redirections)
        return Err(fmt::format("more than {} redirects", fetch->max_redirections));
      if (!fetch->scope.permits(step.target))
        return Err("redirect to a URL not allowed by the HTTP scope: " + step.target.href());
      return {};
    };
  }
  {
    std::lock_guard lock(g_hook_mutex);
    if (g_client_hook) g_client_hook(options);
  }
  return http::Client::create(std::move(options));
}

// Sends the request on the blocking pool; the reply gets the response head
// as soon as it arrives, the body goes to the fetch's buffer.
void send(std::uint32_t rid, std::shared_ptr<Fetch> fetch, Reply reply) {
  // The fetch outlives the send; a raw pointer keeps it from owning itself.
  // The client asks every 50 ms, which also ends a body read's wait.
  fetch->request.cancelled = [rid, f = fetch.get()] {
    read_expired(rid, *f);
    std::lock_guard lock(f->m);
    return f->cancelled;
  };
  auto on_head = [&](const http::Response& head) -> Status {
    reply.ok(head_json(head, rid));
    return {};
  };
  const auto limit = unread_limit();
  auto on_chunk = [&](std::string_view chunk) -> Status {
    std::unique_lock lock(fetch->m);
    // A full buffer waits for the page, as long as the page has not left
    // the request unread for the limit.
    while (!fetch->cancelled && fetch->body_size >= kBodyBufferLimit) {
      if (left_unread(*fetch, Clock::now(), limit)) {
        fetch->cancelled = true;
        lock.unlock();
        fetches().take(rid);
        return Err("request cancelled");
      }
      fetch->changed.wait_until(lock, fetch->touched + limit);
    }
    if (fetch->cancelled) return Err("request cancelled");
    fetch->body.emplace_back(chunk);
    fetch->body_size += chunk.size();
    fetch->changed.notify_all();
    auto read = answer_waiting(*fetch);
    lock.unlock();
    give(rid, std::move(read));
    return {};
  };
  auto client = client_for(fetch);
  Result<http::Response> result = client ? client->send_streaming(fetch->request, on_head, on_chunk)
                                         : Result<http::Response>(std::move(client).error());
  Result<Json> head = Json();
  std::optional<ReadAnswer> read;
  {
    std::lock_guard lock(fetch->m);
    if (!result) {
      std::string text =
          fetch->cancelled ? "fetch request cancelled" : error_with_causes(result.error());
      head = Err(text);
      fetch->body_error = text;
    } else {
      head = head_json(*result, rid);
    }
    fetch->body_done = true;
    fetch->changed.notify_all();
    read = answer_waiting(*fetch);
  }
  // Outside the lock: answering the head takes it.
  if (!reply.answered()) reply.answer(std::move(head));
  give(rid, std::move(read));
}

// The call's request and its id; answers the call's error when there is
// none, or when it has (`sent`) or has not been sent already.
std::pair<std::uint32_t, std::shared_ptr<Fetch>> request_of(PluginCall& pc, bool sent) {
  auto rid = Args(pc.call).req<std::uint32_t>("rid");
  if (!rid) {
    pc.call.reply.err(rid.error().message());
    return {};
  }
  auto fetch = fetches().find(*rid);
  if (!fetch) {
    pc.call.reply.err(unknown_request(*rid));
    return {};
  }
  std::lock_guard lock(fetch->m);
  if (fetch->sent != sent) {
    pc.call.reply.err(fmt::format("fetch request {} ", *rid) +
                      (sent ? "has not been sent" : "was already sent"));
    return {};
  }
  fetch->sent = true;
  fetch->touched = Clock::now();
  fetch->awaited = true;
  return {*rid, fetch};
}

// Each send runs on a thread of its own, which ends with the transfer: a
// request the page gives up (or leaves) takes no thread of the pools.
void fetch_send(PluginCall& pc) {
  auto [rid, fetch] = request_of(pc, false);
  if (!fetch) return;
  Reply reply = pc.call.reply;
  Reply head([fetch, reply](Result<Json> result) {
    {
      std::lock_guard lock(fetch->m);
      answered(*fetch);
    }
    reply.answer(std::move(result));
  });
  auto thread = rt::Thread::spawn("http-fetch", [rid, fetch, head] { send(rid, fetch, head); });
  if (!thread) {
    if (auto taken = fetches().take(rid)) give_up(*taken);
    return reply.err("the request could not be started: " + thread.error().message());
  }
  thread->detach();
}

void fetch_read_body(PluginCall& pc) {
  auto rid = Args(pc.call).req<std::uint32_t>("rid");
  if (!rid) return pc.call.reply.err(rid.error().message());
  auto fetch = fetches().find(*rid);
  if (!fetch) return pc.call.reply.err(unknown_request(*rid));
  {
    std::lock_guard lock(fetch->m);
    if (!fetch->sent)
      return pc.call.reply.err(fmt::format("fetch request {} has not been sent", *rid));
    if (fetch->reading)
      return pc.call.reply.err(
          fmt::format("fetch request {} is being read already: one body read at a time", *rid));
    fetch->reading = true;
    fetch->awaited = true;
    fetch->touched = Clock::now();
    if (!has_news(*fetch)) {
      // The transfer answers it as soon as something arrives, or ends it at
      // the limit (read_expired).
      fetch->waiting = pc.call.reply;
      fetch->read_deadline = fetch->touched + unread_limit();
      return;
    }
  }
  // Something has arrived: its piece is made on the blocking pool, or here
  // when the pool can take nothing.
  auto take = [rid = *rid, fetch, reply = pc.call.reply] {
    std::unique_lock lock(fetch->m);
    auto answer = read_answer(*fetch, reply);
    lock.unlock();
    give(rid, std::move(answer));
  };
  if (!rt::try_spawn_blocking(take)) take();
}

// Both cancel commands: the request, or what is left of its body, is given
// up; its transfer stops and every call still waiting on it fails.
void fetch_cancel(PluginCall& pc) {
  auto rid = Args(pc.call).req<std::uint32_t>("rid");
  if (!rid) return pc.call.reply.err(rid.error().message());
  if (auto fetch = fetches().take(*rid)) give_up(*fetch);
  pc.call.reply.ok(Json());
}

}  // namespace

void register_http_plugin(PluginTable& table) {
  table.add("http", "fetch", fetch, kMaxDataJsonBody);
  table.add("http", "fetch_send", fetch_send);
  table.add("http", "fetch_read_body", fetch_read_body);
  table.add("http", "fetch_cancel", fetch_cancel);
  table.add("http", "fetch_cancel_body", fetch_cancel);
}

void cancel_page_fetches() {
  g_pages_left.fetch_add(1);
  for (auto& f : fetches().take_if([](Fetch&) { return true; })) give_up(*f);
}

void set_http_plugin_unread_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_hook_mutex);
  g_unread_limit = limit;
}

void set_http_plugin_client_hook(std::function<void(http::ClientOptions&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_client_hook = std::move(hook);
}

}  // namespace qxr::shell::plugins
