// The claim every writer of a recording file takes on its output before it
// writes: the name's lock (recordings/claim.h), then, while it is held, a
// refusal of a name whose file the upload journal or the recording manifest
// still names.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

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

// Whether the upload journal names `file`: by its bytes, or by its text
// form, which is how the journal keeps a path that is not valid UTF-8.
bool journal_names_file(const std::filesystem::path& file);

// Whether the file at `output` is pending: named by the journal (when it
// exists) or by a manifest entry.
bool names_pending_recording(const std::filesystem::path& output, ManifestOwner owner);

// "Output path holds a recording that is not yet uploaded: {}" when the file
// at `output` is pending; for a writer that already holds the name's claim.
Status refuse_pending_recording(const std::filesystem::path& output, ManifestOwner owner);

// The claims a writer holds on its inputs while it reads them and until it
// has removed them or handed them back: another writer (a recovery pass
// salvaging the same capture, a second combine or join of it) finds them
// taken and leaves them alone, and no recording starts over them.
class InputClaims {
 public:
  // Claims `input` unless one of these claims holds it already (the same
  // file by another path included). "Recording input is being written by
  // another task: {}" when a writer holds its name (a sink recording it, a
  // save between its init and its finalize, a pass salvaging it, a combine
  // or a join reading it) or a sink of any process holds the file: reading
  // it now would take a part of it, and a writer that removes its inputs
  // afterwards would take the rest from the other. A name whose lock file
  // cannot be made (a folder without write access) is read unclaimed.
  Status claim(const std::filesystem::path& input);

 private:
  std::vector<std::pair<std::filesystem::path, recordings::OutputClaim>> held_;
};

}  // namespace qxr::video
