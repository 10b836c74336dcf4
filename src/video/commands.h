// The video module's commands.
#pragma once

#include "dispatch/dispatch.h"

namespace qxr::video {

// The recording sink, the batched save, combine_audio_video,
// concat_recording_segments and download_media_with_dialog.
void register_video_commands(Dispatcher& dispatcher);

}  // namespace qxr::video
