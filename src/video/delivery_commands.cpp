/*
 * Binds the delivery commands to one dispatcher: retrying journaled uploads, the two combines that
 * upload, and the notice that a summary is complete.
 */
#include "video/delivery_commands.h"

#include "video/combine_upload.h"
#include "video/retry_pending.h"
#include "video/upload_tasks.h"

namespace qxr::video {

void register_delivery_commands(Dispatcher& dispatcher) {
  dispatcher.handle("retry_pending_uploads", retry_pending_uploads);
  dispatcher.handle("combine_audio_video_and_upload", combine_audio_video_and_upload);
  dispatcher.handle("combine_dual_audio_video_and_upload", combine_dual_audio_video_and_upload);
  dispatcher.handle("notify_summary_complete", notify_summary_complete);
}

}  // namespace qxr::video
