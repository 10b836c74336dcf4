// The recording sink: the page's video chunks written in order to one raw
// capture file in the video recordings folder by the thread
// "recording-sink-writer", with the recording kept in the manifest so that
// an interrupted recording survives for the recovery pass.
//
// At most one sink is active (ACTIVE_SINK). Lock order: the active-sink slot,
// then the sink's failure cell; the slot, then MANIFEST_LOCK (start). The
// writer never takes the slot.
#pragma once

#include <filesystem>
#include <optional>

#include "core/json.h"
#include "core/result.h"
#include "dispatch/dispatch.h"

namespace qxr::video {

// start_recording_sink (inline): opens the file, records it in the manifest
// and starts the writer. Answers {"path"}.
Result<Json> start_recording_sink(Call& call);
// append_recording_sink (inline): queues one raw-byte chunk without waiting
// for the disk. Answers the running total of accepted bytes.
Result<Json> append_recording_sink(Call& call);
// finalize_recording_sink (task): waits until every queued chunk is on disk.
// Answers {"path", "bytes"}.
Result<Json> finalize_recording_sink(Call& call);
// abort_recording_sink (task): stops the writer, drops the manifest entry and
// deletes the file when "deleteFile" is true. Answers null.
Result<Json> abort_recording_sink(Call& call);

// The active sink's raw path, or none.
std::optional<std::filesystem::path> active_sink_path();

// "Output path is the recording in progress: {}" when `output` is the active
// sink's raw file or a file that a sink of another process holds.
Status check_not_recording(const std::filesystem::path& output);

}  // namespace qxr::video
