// Outputs of the PulseAudio server, captured through their monitor sources.
// A monitor delivers zeros while its sink runs idle, so a capture passes its
// samples on only while at least one stream plays into the sink; it never
// keeps an idle sink from suspending, and a suspended sink gives nothing.
// Every connection runs on its caller's main loop: a capture's thread runs
// the loop while it waits for sound, so no other thread is woken per
// fragment, and a capture of a sink that plays nothing sleeps until the
// server has news of it.
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/linux/pulse_connection.h"
#include "platform/render_endpoints.h"

namespace qxr::platform {
namespace {

using namespace std::chrono_literals;

// The server is asked for the latency and fragments of 50 ms (it keeps
// about half of it in the source and sends pieces of the other half), so a
// capture never makes its sink render more often than a recording needs.
constexpr std::uint32_t kFragmentBytes = 1600;  // 50 ms at 16 kHz mono s16
// How often a capture of a playing sink takes what came: once a fragment.
constexpr auto kPass = 50ms;

bool available(pa_sink_state_t s) {
  return s == PA_SINK_RUNNING || s == PA_SINK_IDLE || s == PA_SINK_SUSPENDED;
}

Result<std::unique_ptr<pulse::Connection>> connect(RenderClock::time_point deadline,
                                                   RenderCancel cancel) {
  auto c = pulse::Connection::connect(
      "Quorvella AI caption tap", deadline,
      pulse::Cancel(cancel.flag, true, std::chrono::milliseconds(0), cancel.wake_fd));
  if (!c) return Err("Sound server connection failed: " + c.error().message());
  return std::move(c).value();
}

Result<std::vector<RenderEndpoint>> endpoints_of(pulse::Connection& c,
                                                 RenderClock::time_point deadline) {
  auto sinks = c.sinks(deadline);
  if (!sinks) return Err("Enumerate render endpoints failed: " + sinks.error().message());
  std::vector<RenderEndpoint> out;
  for (auto& s : *sinks)
    if (available(s.state))
      out.push_back({s.name, s.description.empty() ? "<unnamed>" : s.description});
  return out;
}

class PulseSession : public RenderSession {
 public:
  explicit PulseSession(std::unique_ptr<pulse::Connection> c) : c_(std::move(c)) {}
  Result<std::vector<RenderEndpoint>> enumerate(RenderClock::time_point deadline) override {
    return endpoints_of(*c_, deadline);
  }

 private:
  std::unique_ptr<pulse::Connection> c_;
};

class PulseCapture : public RenderCapture {
 public:
  ~PulseCapture() override { release(); }

  static Result<std::unique_ptr<RenderCapture>> open(const std::string& id, RenderCancel cancel) {
    std::unique_ptr<PulseCapture> cap(new PulseCapture());
    QXR_TRY(cap->c_, connect(RenderClock::now() + pulse::kConnectTimeout, cancel));
    auto listed = cap->c_->sinks();
    if (!listed) return Err("Enumerate render endpoints failed: " + listed.error().message());
    auto& sinks = *listed;
    const pulse::SinkInfo* sink = nullptr;
    for (auto& s : sinks)
      if (s.name == id && available(s.state)) sink = &s;
    if (sink == nullptr)
      return Err(fmt::format("Render endpoint {} not found (disconnected?)", id));
    cap->sink_index_ = sink->index;
    cap->sink_state_ = sink->state;
    QXR_TRY_STATUS(cap->connect_stream(sink->monitor_source));
    return std::unique_ptr<RenderCapture>(std::move(cap));
  }

  Status read(std::deque<std::uint8_t>& out, std::chrono::milliseconds wait) override {
    auto came = [&] { return gone_ || failed_ || readable_; };
    if (sink_state_ == PA_SINK_RUNNING) {
      // While the sink plays, the server sends sound as often as the
      // players' latency makes the sink render (every few milliseconds):
      // look once a pass and take all that came, rather than wake for each
      // piece.
      auto deadline = RenderClock::now() + wait;
      c_->sleep_until(std::min(last_pass_ + kPass, deadline));
      c_->wait_until(came, deadline);
    } else {
      // A corked stream of a sink that plays nothing receives nothing:
      // sleep until the server tells of the sink (an event, the answer
      // that says it plays), the stream fails or the cancel comes. Once
      // it plays, its first sound is taken as soon as it comes, as at any
      // wait.
      c_->wait_until([&] { return came() || sink_state_ == PA_SINK_RUNNING; },
                     pulse::Connection::kNoDeadline);
      if (sink_state_ == PA_SINK_RUNNING) c_->wait_until(came, RenderClock::now() + wait);
    }
    c_->dispatch_pending();
    last_pass_ = RenderClock::now();
    if (gone_) return Err("reading from the device failed: the output was removed");
    if (failed_) return Err("reading from the device failed: " + c_->error_text());
    readable_ = false;
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(stream_, &data, &n) < 0)
        return Err("reading from the device failed: " + c_->error_text());
      if (n == 0) break;
      // Only while something plays; a hole (null data) is silence.
      if (sink_state_ == PA_SINK_RUNNING) {
        n -= n % 2;
        if (data == nullptr) {
          out.insert(out.end(), n, 0);
        } else {
          auto* p = static_cast<const std::uint8_t*>(data);
          out.insert(out.end(), p, p + n);
        }
      }
      pa_stream_drop(stream_);
    }
    return {};
  }

  Status stop() override {
    if (stream_ == nullptr || disconnected_) return {};
    disconnected_ = true;
    int rc = pa_stream_disconnect(stream_);
    if (rc < 0) return Err("stopping the record stream returned an error: " + c_->error_text());
    c_->dispatch_pending();  // sends the request now
    return {};
  }

 private:
  PulseCapture() = default;

  bool broken() const {
    auto s = pa_stream_get_state(stream_);
    return s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
  }

  Status connect_stream(const std::string& monitor) {
    pa_context_set_subscribe_callback(c_->context(), &PulseCapture::on_event, this);
    pa_operation* sub =
        pa_context_subscribe(c_->context(), PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr);
    if (sub != nullptr) pa_operation_unref(sub);
    pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    stream_ = pa_stream_new(c_->context(), "caption tap", &spec, nullptr);
    if (stream_ == nullptr) return Err("creating the record stream failed: " + c_->error_text());
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* s, void* self) {
          auto state = pa_stream_get_state(s);
          if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            static_cast<PulseCapture*>(self)->failed_ = true;
        },
        this);
    pa_stream_set_read_callback(
        stream_,
        [](pa_stream*, std::size_t, void* self) {
          static_cast<PulseCapture*>(self)->readable_ = true;
        },
        this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    // Corked unless the sink plays: see set_sink_state.
    auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND | PA_STREAM_DONT_MOVE |
        (sink_state_ == PA_SINK_RUNNING ? 0 : PA_STREAM_START_CORKED));
    if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0)
      return Err("connecting the record stream failed: " + c_->error_text());
    bool settled = c_->wait_for([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                                pulse::kConnectTimeout);
    if (!settled) return Err("connecting the record stream failed: Timeout");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return Err("connecting the record stream failed: " + c_->error_text());
    // The sink may have started or stopped playing since it was listed;
    // later changes come as events.
    query_sink_state(c_->context());
    return {};
  }

  // Sink events, from inside `wait_for`.
  static void on_event(pa_context* ctx, pa_subscription_event_type_t t, std::uint32_t index,
                       void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    if (index != self->sink_index_) return;
    auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->gone_ = true;
      return;
    }
    self->query_sink_state(ctx);
  }

  // Asks for the sink's state; the answer goes to set_sink_state.
  void query_sink_state(pa_context* ctx) {
    pa_operation* op = pa_context_get_sink_info_by_index(
        ctx, sink_index_,
        [](pa_context*, const pa_sink_info* i, int eol, void* p2) {
          auto* me = static_cast<PulseCapture*>(p2);
          if (eol == 0 && i != nullptr) me->set_sink_state(i->state);
        },
        this);
    if (op != nullptr) pa_operation_unref(op);
  }

  // A stream whose sink plays nothing is corked, so the idle monitor's
  // zeros never wake the pump.
  void set_sink_state(pa_sink_state_t state) {
    bool was = sink_state_ == PA_SINK_RUNNING;
    sink_state_ = state;
    bool now = state == PA_SINK_RUNNING;
    if (was == now || stream_ == nullptr || broken()) return;
    pa_operation* op = pa_stream_cork(stream_, now ? 0 : 1, nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
  }

  void release() {
    if (!c_) return;
    pa_context_set_subscribe_callback(c_->context(), nullptr, nullptr);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      if (!disconnected_ && !broken()) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    c_.reset();
  }

  std::unique_ptr<pulse::Connection> c_;
  pa_stream* stream_ = nullptr;
  std::uint32_t sink_index_ = PA_INVALID_INDEX;
  // Written by callbacks and read by `read`, all on the capture's thread.
  pa_sink_state_t sink_state_ = PA_SINK_INVALID_STATE;
  bool gone_ = false;
  bool failed_ = false;        // the stream failed or ended
  bool readable_ = false;      // sound came since the last drain
  bool disconnected_ = false;  // by `stop`
  RenderClock::time_point last_pass_{};
};

}  // namespace

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::raise() {
  if (fd_ < 0) return;
  std::uint64_t one = 1;
  // Non-blocking: a counter that is full is readable already.
  (void)!::write(fd_, &one, sizeof one);
}

void WakeFd::lower() {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

Result<std::unique_ptr<RenderSession>> connect_render_session(RenderClock::time_point deadline,
                                                              RenderCancel cancel) {
  QXR_TRY(auto c, connect(deadline, cancel));
  return std::unique_ptr<RenderSession>(std::make_unique<PulseSession>(std::move(c)));
}

Result<std::unique_ptr<RenderCapture>> open_render_capture(const std::string& id,
                                                           RenderCancel cancel) {
  return PulseCapture::open(id, cancel);
}

}  // namespace qxr::platform
