// The commands of the delivery of video recordings.
#pragma once

#include "dispatch/dispatch.h"

namespace qxr::video {

// retry_pending_uploads, combine_audio_video_and_upload,
// combine_dual_audio_video_and_upload and notify_summary_complete.
void register_delivery_commands(Dispatcher& dispatcher);

}  // namespace qxr::video
