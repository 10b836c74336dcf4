// The managed state of the whole run, registered in a fixed order.
#pragma once

#include <memory>

#include "core/result.h"
#include "dispatch/app_handle.h"

namespace qxr {

// Builds the AudioRecorder, the empty AuthState, the absent
// LiveCaptionService, the idle CaptionTap and the stopped MeetingDetector and
// manages them in that order. Fails only when the recorder cannot be built,
// with "Failed to initialize audio recorder: " and the recorder's error.
Result<std::shared_ptr<ManagedState>> build_managed_state();

}  // namespace qxr
