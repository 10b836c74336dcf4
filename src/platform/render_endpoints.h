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
  // Waits at most `wait` for sound, then appends every whole sample the
  // output played since the last call (little-endian signed 16-bit mono,
  // 16000 Hz) to `out`. An output that plays nothing (idle or suspended)
  // gives nothing. Fails when the output has gone or the capture broke.
  virtual Status read(std::deque<std::uint8_t>& out, std::chrono::milliseconds wait) = 0;
  // Stops the capture; a failure names the server's error.
  virtual Status stop() = 0;
};

// Connects by `deadline`; fails with "Sound server connection failed: " and
// the server's reason ("Connection refused", "Timeout", ...). With `cancel`,
// this and every later wait of the session give up, as at their time
// limit, within 50 ms of `*cancel` turning true.
Result<std::unique_ptr<RenderSession>> connect_render_session(
    RenderClock::time_point deadline, const std::atomic<bool>* cancel = nullptr);

// Finds the output `id` ("Render endpoint {} not found (disconnected?)")
// and starts capturing it with its own connection. Texts of the failing
// step: "... failed: " and the server's error. `cancel` as above.
Result<std::unique_ptr<RenderCapture>> open_render_capture(
    const std::string& id, const std::atomic<bool>* cancel = nullptr);

}  // namespace qxr::platform
