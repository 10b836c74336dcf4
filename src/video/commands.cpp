/*
 * Binds the video module's command names to their handlers in one dispatcher: the recording sink's
 * four steps, the batched save's three steps, the combine, the joining of segments and the media
 * download.
 */
#include "video/commands.h"

#include "video/batched_save.h"
#include "video/media_download.h"
#include "video/media_recorder.h"
#include "video/recording_sink.h"
#include "video/segment_join.h"

namespace qxr::video {

// Each string is the name a call is dispatched by, so renaming one changes what callers must send.
void register_video_commands(Dispatcher& dispatcher) {
  dispatcher.handle("start_recording_sink", start_recording_sink);
  dispatcher.handle("append_recording_sink", append_recording_sink);
  dispatcher.handle("finalize_recording_sink", finalize_recording_sink);
  dispatcher.handle("abort_recording_sink", abort_recording_sink);
  dispatcher.handle("init_video_recording_save", init_video_recording_save);
  dispatcher.handle("append_video_chunks", append_video_chunks);
  dispatcher.handle("finalize_video_recording_save", finalize_video_recording_save);
  dispatcher.handle("combine_audio_video", combine_audio_video);
  dispatcher.handle("concat_recording_segments", concat_recording_segments);
  dispatcher.handle("download_media_with_dialog", download_media_with_dialog);
}

}  // namespace qxr::video
