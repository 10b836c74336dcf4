// The one way a writer of a recording file claims its output name: an
// exclusive flock(2) on a small hidden lock file ".NAME.claim" beside the
// output, taken without waiting and held for as long as the writer may write
// the name. Locks of two open file descriptions conflict even within one
// process, so the claim keeps out other threads as well as other processes;
// the kernel drops it when its holder ends however it ends, so a crash never
// leaves a name claimed, and a lock file left behind is simply reused.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace qxr::recordings {

class OutputClaim {
 public:
  enum class Outcome { Held, Busy, Failed };

  // Tries to claim `output` now. Busy: another writer holds the name.
  // Failed: the lock file could not be opened (the folder is gone, no access).
  explicit OutputClaim(const std::filesystem::path& output);
  OutputClaim() = default;
  ~OutputClaim();
  OutputClaim(OutputClaim&& other) noexcept;
  OutputClaim& operator=(OutputClaim&& other) noexcept;
  OutputClaim(const OutputClaim&) = delete;
  OutputClaim& operator=(const OutputClaim&) = delete;

  Outcome outcome() const { return outcome_; }
  bool held() const { return outcome_ == Outcome::Held; }
  // The system's text when the outcome is Failed.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& output() const { return output_; }

  // Removes the lock file and drops the lock; nothing when none is held.
  void release();

 private:
  std::filesystem::path output_;
  std::filesystem::path lock_path_;
  int fd_ = -1;
  Outcome outcome_ = Outcome::Failed;
  std::string failure_;
};

// The lock file that claims `output`: ".NAME.claim" in its folder; for a
// name too long for that, ".NAME" cut short and marked with a hash of the
// whole name (recordings/file_names.h), so that every name up to the
// longest a file may have can be claimed.
std::filesystem::path claim_lock_path(const std::filesystem::path& output);

// Removes, in `dir`, the lock files (".NAME.claim") that no writer holds:
// those of writers that a crash cut off. Harmless one by one, they would
// pile up, one a name, in a crash loop. A writer that opened one just
// before takes its claim again on a new file (see OutputClaim).
void remove_unheld_claims(const std::filesystem::path& dir);

// Claims `output` for a name the page chose: "Output path is being written by
// another task: {}" when another writer holds it, "Failed to claim output
// path {}: {}" when the lock file cannot be opened.
Result<OutputClaim> claim_output(const std::filesystem::path& output);

}  // namespace qxr::recordings
