#include "video/commands.h"

#include "video/media_recorder.h"
#include "video/recording_sink.h"

namespace qxr::video {

void register_video_commands(Dispatcher& dispatcher) {
  dispatcher.handle("start_recording_sink", start_recording_sink);
  dispatcher.handle("append_recording_sink", append_recording_sink);
  dispatcher.handle("finalize_recording_sink", finalize_recording_sink);
  dispatcher.handle("abort_recording_sink", abort_recording_sink);
  dispatcher.handle("combine_audio_video", combine_audio_video);
}

}  // namespace qxr::video
