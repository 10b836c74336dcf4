// The machine's output devices as the caption tap sees them: one connection
// to the sound server per thread, the list of available outputs, and a
// capture of one output's sound as 16 kHz mono signed 16-bit samples. A
// session or a capture belongs to the thread that made it: it waits on the
// server only inside its own calls, and starts no thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace qxr::platform {

struct RenderEndpoint {
  // The output's name on the sound server; how a capture finds it again.
  std::string id;
  // Its description, "<unnamed>" when it has none.
  std::string name;
};

using RenderClock = std::chrono::steady_clock;

// What ends the waits of a session or a capture early: `*flag` turning
// true. With `wake_fd`, a descriptor that turns readable once the flag has
// turned and stays so (a WakeFd), the waits sleep on it beside the server's
// socket and end at once; without one they look at the flag every 50 ms.
struct RenderCancel {
  const std::atomic<bool>* flag = nullptr;
  int wake_fd = -1;
};

// A descriptor that turns readable at `raise` and stays so until `lower`:
// one wake for every thread that polls it, never drained by their waits.
// `fd()` is -1 when the system gave none (the waits then look at their
// flag).
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void raise();
  // Only while no thread waits on it.
  void lower();

 private:
  int fd_ = -1;
};

// One thread's connection to the sound server.
class RenderSession {
 public:
  virtual ~RenderSession() = default;
  // The available outputs (present, idle, playing or suspended) in the
  // server's order, waiting on the server until `deadline` at most.
  virtual Result<std::vector<RenderEndpoint>> enumerate(RenderClock::time_point deadline) = 0;
};

// A running capture of one output.
class RenderCapture {
 public:
  virtual ~RenderCapture() = default;
  // Appends every whole sample the output played since the last call
  // (little-endian signed 16-bit mono, 16000 Hz) to `out`. While the output
  // plays, waits at most `wait` for sound first. An output that plays
  // nothing (idle or suspended) gives nothing, and the call sleeps until it
  // starts to play (then waits `wait` from there for its sound), goes or
  // the capture breaks, or the cancel. Fails when the output has gone or
  // the capture broke.
  virtual Status read(std::deque<std::uint8_t>& out, std::chrono::milliseconds wait) = 0;
  // Stops the capture; a failure names the server's error.
  virtual Status stop() = 0;
};

// Connects by `deadline`; fails with "Sound server connection failed: " and
// the server's reason ("Connection refused", "Timeout", ...). With `cancel`,
// this and every later wait of the session give up, as at their time
// limit, once its flag turns true (see RenderCancel).
Result<std::unique_ptr<RenderSession>> connect_render_session(RenderClock::time_point deadline,
                                                              RenderCancel cancel = {});

// Finds the output `id` ("Render endpoint {} not found (disconnected?)")
// and starts capturing it with its own connection. Texts of the failing
// step: "... failed: " and the server's error. `cancel` as above.
Result<std::unique_ptr<RenderCapture>> open_render_capture(const std::string& id,
                                                           RenderCancel cancel = {});

}  // namespace qxr::platform
