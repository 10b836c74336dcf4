/*
 * Decides whether a recording file may be written or read. claim_recording_output takes the name's
 * lock first and only then asks whether the upload journal or the recording manifest still names
 * the file, so the pending check runs while no other writer can take the name. InputClaims keeps
 * one lock per input, keyed by its resolved folder plus its file name, so one file reached by two
 * paths is claimed once.
 */
#include "video/output_claim.h"

#include <system_error>

#include "core/text.h"
#include "recordings/paths.h"
#include "services/upload_journal.h"
#include "video/file_io.h"
#include "video/manifest.h"

namespace qxr::video {

namespace fs = std::filesystem;

bool journal_names_file(const fs::path& file) {
  // The path's bytes are tried first; its text form is looked up only when it differs, so a path
  // that is valid UTF-8 costs one lookup.
  if (services::journal_names(file)) return true;
  const std::string shown = text::path_text(file);
  return shown != file.native() && services::journal_names(fs::path(shown));
}

bool names_pending_recording(const fs::path& output, ManifestOwner owner) {
  std::error_code ec;
  // A dangling symbolic link counts as existing; a status error leaves the type not_found and
  // reads as absent.
  const bool exists = fs::symlink_status(output, ec).type() != fs::file_type::not_found;
  if (exists && journal_names_file(output)) return true;
  // An owner skips the manifest scan entirely, so its own entry never refuses it; the journal
  // still does.
  if (owner == ManifestOwner::Yes) return false;
  for (const auto& entry : manifest_snapshot()) {
    if (entry.raw_path == output.native()) return true;
    // The equivalence test runs only for an existing output, and its error (an entry whose file is
    // gone) counts as no match.
    if (exists && fs::equivalent(fs::path(entry.raw_path), output, ec) && !ec) return true;
  }
  return false;
}

Status refuse_pending_recording(const fs::path& output, ManifestOwner owner) {
  if (names_pending_recording(output, owner))
    return Err("Output path holds a recording that is not yet uploaded: " +
               text::path_text(output));
  return {};
}

Status InputClaims::claim(const fs::path& input) {
  // Known by its folder, resolved, and its name: a file made after its
  // claim (a mix) is the same file when it is claimed again by its
  // resolved path.
  const fs::path folder = input.parent_path();
  // An empty parent resolves as the current folder; a folder that cannot be resolved is used as
  // given.
  const fs::path file =
      recordings::canonical_path(folder.empty() ? "." : folder).value_or(folder) / input.filename();
  // A file already held succeeds at once without a second lock.
  for (const auto& [held, unused] : held_)
    if (held == file) return {};
  const auto refused = [&] {
    return Err("Recording input is being written by another task: " + text::path_text(input));
  };
  if (is_being_recorded(input)) return refused();
  recordings::OutputClaim claim(file);
  // Only Busy refuses; any other outcome is held and the input is read.
  if (claim.outcome() == recordings::OutputClaim::Outcome::Busy) return refused();
  held_.emplace_back(file, std::move(claim));
  return {};
}

Result<recordings::OutputClaim> claim_recording_output(const fs::path& output,
                                                       ManifestOwner owner) {
  QXR_TRY(recordings::OutputClaim claim, recordings::claim_output(output));
  QXR_TRY_STATUS(refuse_pending_recording(output, owner));
  return claim;
}

}  // namespace qxr::video
