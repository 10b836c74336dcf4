// The native live-caption status service; absent until a caption command
// creates it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "dispatch/app_handle.h"

namespace qxr::live {

// Whether live captioning is switched on, told to the page as
// "caption-status" events. It captures nothing and opens no connection.
class LiveCaptionService {
 public:
  explicit LiveCaptionService(AppHandle app) : app_(std::move(app)) {}

  // Sets the active flag and emits "started"; every call emits. Fails only
  // when the event cannot be emitted (the flag keeps its new value).
  Status start();
  // Clears the flag and emits "stopped"; like start.
  Status stop();
  bool active() const { return active_.load(); }

 private:
  Status set(bool active, const char* status);
  AppHandle app_;
  std::atomic<bool> active_{false};
};

// The "caption-status" payload: {message: null, status, timestamp} with the
// timestamp in milliseconds since the Unix epoch (0 before it).
Json caption_status_payload(const char* status, std::uint64_t timestamp_ms);
// The system clock in milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_millis_now();

using SharedLiveCaptionService = rt::Mutex<std::optional<LiveCaptionService>>;

}  // namespace qxr::live
