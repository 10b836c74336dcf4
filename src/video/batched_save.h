// Saving a recording that the page holds in memory, in three steps: init
// creates (or empties) the WebM file, each append adds one batch of chunks,
// finalize checks that the file is not empty. Each call finds the file
// again from its name; between init and finalize the process holds the
// name's claim and knows the file init made, so a file removed or replaced
// meanwhile is reported as lost. A save that misses a batch (an append that
// failed or was cut off by a crash) is marked on disk beside its file until
// the next init, so that no finalize, in this process or another, reports
// it saved.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "dispatch/dispatch.h"

namespace qxr::video {

// The batch size the page is told to use.
inline constexpr std::uint64_t kVideoSaveChunkSize = 1048576;

// init_video_recording_save: {"chunk_size", "path"}.
Result<Json> init_video_recording_save(Call& call);
// append_video_chunks: null.
Result<Json> append_video_chunks(Call& call);
// finalize_video_recording_save: the file's path. "Video file is
// incomplete: {}" with the first failed append's text after one; a name
// that another writer holds, or whose file is a pending recording, is
// refused as every writer refuses it.
Result<Json> finalize_video_recording_save(Call& call);

}  // namespace qxr::video
