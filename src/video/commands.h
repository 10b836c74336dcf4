// The video module's commands.
#pragma once

#include "lib/dispatch.h"

namespace qxr::video {

// start_recording_sink, append_recording_sink, finalize_recording_sink,
// abort_recording_sink and combine_audio_video.
void register_video_commands(Dispatcher& dispatcher);

}  // namespace qxr::video
