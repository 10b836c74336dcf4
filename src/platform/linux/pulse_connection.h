// One connection to the PulseAudio server (PipeWire's pulse server too): a
// threaded main loop and a context, connected without ever starting a
// server, and given up after a bounded time. Every PulseAudio object of the
// connection is used with the main loop's lock held (`Lock`); callbacks run
// on the main loop's thread with the lock already held.
#pragma once

#include <pulse/pulseaudio.h>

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

struct ServerInfo {
  std::string default_sink;
  std::string default_source;
};

struct SourceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  // The sink whose sound this source carries, for a monitor.
  std::uint32_t monitor_of_sink = PA_INVALID_INDEX;
  pa_source_state_t state = PA_SOURCE_INVALID_STATE;
};

struct SinkInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  std::string monitor_source;
  pa_sink_state_t state = PA_SINK_INVALID_STATE;
};

class Connection {
 public:
  // Starts a main loop and connects to the default server with
  // PA_CONTEXT_NOAUTOSPAWN. Fails with "Could not connect to the sound
  // server: " and PulseAudio's error (or "Timeout" after `timeout`); a
  // failure leaves no thread or object behind.
  static Result<std::unique_ptr<Connection>> open(
      std::string_view client_name, std::chrono::milliseconds timeout = kConnectTimeout);
  // Disconnects and stops the main loop. Never call it on the main loop's
  // thread; every stream of the connection must be released first.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* mainloop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Holds the main loop's lock for its lifetime.
  class Lock {
   public:
    explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until `done()` is true or `timeout` passes;
  // answers `done()`. Callbacks that change what `done` reads call
  // `signal()`.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Wakes the waiter; from callbacks on the main loop's thread.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // PulseAudio's text for the context's last error.
  std::string error_text() const;

  // Queries; each takes the lock itself and waits at most kConnectTimeout.
  Result<ServerInfo> server_info();
  Result<std::vector<SourceInfo>> sources();
  Result<std::vector<SinkInfo>> sinks();
  Result<std::optional<SourceInfo>> source(const std::string& name);
  Result<std::optional<SinkInfo>> sink(const std::string& name);

  // With the lock held: waits for `op` (which the caller's callback
  // completes), cancelling it on time-out; releases it either way.
  Status finish(pa_operation* op, std::string_view what);

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

}  // namespace qxr::platform::pulse
