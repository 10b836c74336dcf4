// start_meeting_detector and stop_meeting_detector.
#pragma once

#include "dispatch/dispatch.h"

namespace qxr::meeting {

void register_meeting_commands(Dispatcher& dispatcher);

}  // namespace qxr::meeting
