/*
 * Keeps the live-caption flag and tells the page of each change as a caption-status event stamped
 * with the wall clock in milliseconds.
 */
#include "live/caption.h"

#include <chrono>

namespace qxr::live {

Json caption_status_payload(const char* status, std::uint64_t timestamp_ms) {
  Json payload = Json::object();
  payload["message"] = nullptr;
  payload["status"] = status;
  payload["timestamp"] = timestamp_ms;
  return payload;
}

std::uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which reads as 0 instead of wrapping to a huge
  // unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Status LiveCaptionService::set(bool active, const char* status) {
  // The flag changes before the emit, so a failed emission still leaves it set or cleared.
  active_.exchange(active);
  return app_.emit("caption-status", caption_status_payload(status, unix_millis_now()));
}

Status LiveCaptionService::start() {
  return set(true, "started");
}
Status LiveCaptionService::stop() {
  return set(false, "stopped");
}

}  // namespace qxr::live
