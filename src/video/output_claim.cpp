#include "video/output_claim.h"

#include <system_error>

#include "core/text.h"
#include "services/upload_journal.h"
#include "video/file_io.h"
#include "video/manifest.h"

namespace qxr::video {

namespace fs = std::filesystem;

bool names_pending_recording(const fs::path& output, ManifestOwner owner) {
  std::error_code ec;
  const bool exists = fs::symlink_status(output, ec).type() != fs::file_type::not_found;
  if (exists && services::journal_names(output)) return true;
  if (owner == ManifestOwner::Yes) return false;
  const std::string text = text::path_text(output);
  for (const auto& entry : manifest_snapshot()) {
    if (entry.raw_path == text) return true;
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

Status refuse_input_being_written(const fs::path& input) {
  const auto refused = [&] {
    return Err("Recording input is being written by another task: " + text::path_text(input));
  };
  if (is_being_recorded(input)) return refused();
  if (recordings::OutputClaim(input).outcome() == recordings::OutputClaim::Outcome::Busy)
    return refused();
  return {};
}

Result<recordings::OutputClaim> claim_recording_output(const fs::path& output,
                                                       ManifestOwner owner) {
  QXR_TRY(recordings::OutputClaim claim, recordings::claim_output(output));
  QXR_TRY_STATUS(refuse_pending_recording(output, owner));
  return claim;
}

}  // namespace qxr::video
