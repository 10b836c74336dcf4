// One connection to the PulseAudio server (PipeWire's pulse server too): a
// main loop and a context, connected without ever starting a server, and
// given up after a bounded time. The connection has no thread of its own:
// the one thread that opened it runs its loop inside `wait_until` (and the
// queries) and `dispatch_pending`, so callbacks run only there, and only
// that thread uses it.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qxr::platform::pulse {

// How long a connection, a stream's set-up or one query may take.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

using Clock = std::chrono::steady_clock;

class CallerLoop;

// What ends a connection's waits early: `*flag` turning to `when` (a stop
// flag turning true, or a running flag turning false), at once or, with a
// `grace`, once that much longer has passed without the server's answer
// (what was asked may still be answered). A wait looks at the flag every
// 50 ms, unless `wake_fd` is given: a descriptor that turns readable once
// the flag has turned and stays so (never drained by the waits), which
// every wait polls beside the server's socket, so that it sleeps until
// the server sends something, its time is up or the flag turns.
struct Cancel {
  const std::atomic<bool>* flag = nullptr;
  bool when = true;
  std::chrono::milliseconds grace{0};
  int wake_fd = -1;
  Cancel() = default;
  Cancel(const std::atomic<bool>* f, bool w = true,  // NOLINT: implicit
         std::chrono::milliseconds g = std::chrono::milliseconds(0), int fd = -1)
      : flag(f), when(w), grace(g), wake_fd(fd) {}
  bool requested() const { return flag != nullptr && flag->load() == when; }
};

struct ServerInfo {
  std::string default_sink;
  std::string default_source;
};

struct SourceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  // The sink whose sound this source carries, for a monitor.
  std::uint32_t monitor_of_sink = PA_INVALID_INDEX;
  pa_source_state_t state = PA_SOURCE_INVALID_STATE;
};

struct SinkInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor_source;
  pa_sink_state_t state = PA_SINK_INVALID_STATE;
};

class Connection {
 public:
  // Makes a main loop and connects to the default server with
  // PA_CONTEXT_NOAUTOSPAWN by `deadline`. Fails with PulseAudio's error
  // alone ("Connection refused", "Timeout", ...); a failure leaves no object
  // behind. Every wait of the connection also gives up (as at its time
  // limit) once `cancel` is requested, or at the end of its grace: at once
  // with the cancel's wake descriptor, else within 50 ms.
  static Result<std::unique_ptr<Connection>> connect(std::string_view client_name,
                                                     Clock::time_point deadline,
                                                     Cancel cancel = {});
  // `connect` within `timeout`; its failure is "Could not connect to the
  // sound server: " and PulseAudio's error.
  static Result<std::unique_ptr<Connection>> open(
      std::string_view client_name, std::chrono::milliseconds timeout = kConnectTimeout,
      Cancel cancel = {});
  // Disconnects. Every stream of the connection must be released first.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* context() const { return context_; }

  // Runs the loop until `done()` is true or the time is up; answers
  // `done()`. This is where callbacks run. `kNoDeadline` waits without a
  // time limit, for `done()` or the cancel.
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline);
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return wait_until(done, Clock::now() + timeout);
  }
  // Handles, without waiting, everything the server has already sent (a
  // bounded number of passes).
  void dispatch_pending();
  // Sleeps until `deadline` without running the loop (what the server
  // sends waits in the socket). A requested cancel ends the sleep as it
  // ends a wait, but at once: a sleep awaits no answer, so it has no grace.
  void sleep_until(Clock::time_point deadline);
  // PulseAudio's text for the context's last error.
  std::string error_text() const;

  // Queries; each waits at most kConnectTimeout (the list of sinks: until
  // `deadline` when one is given).
  Result<ServerInfo> server_info();
  Result<std::vector<SourceInfo>> sources();
  Result<std::vector<SinkInfo>> sinks(std::optional<Clock::time_point> deadline = std::nullopt);
  Result<std::optional<SourceInfo>> source(const std::string& name);
  Result<std::optional<SinkInfo>> sink(const std::string& name);

  // Waits for `op` (which the caller's callback completes) until
  // `deadline` (by default kConnectTimeout from now), cancelling it on
  // time-out; releases it either way.
  Status finish(pa_operation* op, std::string_view what,
                std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  Connection() = default;
  pa_mainloop_api* api() const;
  // `deadline`, or the end of the cancel's grace once it was requested.
  Clock::time_point cut(Clock::time_point deadline);
  std::unique_ptr<CallerLoop> loop_;  // freed after the context (end of ~Connection)
  Cancel cancel_;
  std::optional<Clock::time_point> cancel_seen_;  // when a wait first saw it
  pa_context* context_ = nullptr;
};

}  // namespace qxr::platform::pulse
