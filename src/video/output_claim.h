// The claim every writer of a recording file takes on its output before it
// writes: the name's lock (recordings/claim.h), then, while it is held, a
// refusal of a name whose file the upload journal or the recording manifest
// still names.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "recordings/claim.h"

namespace qxr::video {

// Whether the writer is the owner of the manifest entry of the name (the one
// appending to its own capture, recovery working on its own entry).
enum class ManifestOwner { No, Yes };

// "Output path is being written by another task: {}" when another writer
// holds the name; "Output path holds a recording that is not yet uploaded:
// {}" when the file exists and the journal names it, or when a manifest
// entry names it and the writer is not its owner.
Result<recordings::OutputClaim> claim_recording_output(const std::filesystem::path& output,
                                                       ManifestOwner owner = ManifestOwner::No);

// Whether the file at `output` is pending: named by the journal (when it
// exists) or by a manifest entry.
bool names_pending_recording(const std::filesystem::path& output, ManifestOwner owner);

// "Output path holds a recording that is not yet uploaded: {}" when the file
// at `output` is pending; for a writer that already holds the name's claim.
Status refuse_pending_recording(const std::filesystem::path& output, ManifestOwner owner);

// "Recording input is being written by another task: {}" when a writer
// holds the name of `input` (a sink recording it, a save between its init
// and its finalize, a pass salvaging it) or a sink of any process holds the
// file: reading it now would take a part of it, and a writer that removes
// its inputs afterwards would take the rest from the writer.
Status refuse_input_being_written(const std::filesystem::path& input);

}  // namespace qxr::video
