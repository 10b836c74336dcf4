/*
 * Registers the two detector commands against the application's managed MeetingDetector; start
 * passes the call's app handle to it.
 */
#include "meeting/commands.h"

#include "meeting/detector.h"

namespace qxr::meeting {

void register_meeting_commands(Dispatcher& dispatcher) {
  dispatcher.handle("start_meeting_detector", [](Call& call) -> Result<Json> {
    auto detector = call.app.state<MeetingDetector>();
    if (!detector) return Err("state not managed: MeetingDetector");
    QXR_TRY_STATUS(detector->start(call.app));
    return Json(nullptr);
  });
  dispatcher.handle("stop_meeting_detector", [](Call& call) -> Result<Json> {
    // Stop answers null even when no detector is managed, since there is nothing to stop.
    if (auto detector = call.app.state<MeetingDetector>()) detector->stop();
    return Json(nullptr);
  });
}

}  // namespace qxr::meeting
