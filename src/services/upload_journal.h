// The upload journal: the list, kept on disk across restarts, of finished
// video recordings whose delivery (storage upload, and the summary when one
// is wanted) is not complete. One file, pending_uploads.json in
// $XDG_DATA_HOME/QuorvellaAI; every operation reads the whole file, changes
// the list and writes it back, under JOURNAL_LOCK in this process and an
// advisory lock on pending_uploads.json.lock across processes. Each operation
// prints its own diagnostics; only journal_upsert answers whether its change
// was saved. A journal that exists but cannot be opened or read is never
// written over: the change is not saved. One whose content does not parse is
// kept aside before the change is saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "services/file_identity.h"

namespace qxr::services {

struct PendingUpload {
  std::string mp4_path;  // the key, compared byte for byte
  std::string output_filename;
  std::string storage_api_base_url;
  std::optional<std::string> summarize_api_base_url;
  bool storage_done = false;
  bool summary_done = false;
  bool summary_required = true;
  std::optional<std::string> tracking_key;
  std::string created_at;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_attempt_at;
  std::uint32_t terminal_failures = 0;
  std::optional<std::string> retired_at;

  bool operator==(const PendingUpload&) const = default;
};

enum class RetryEligibility { Due, Skip, Exhausted };

// The entry as a JSON object with all 13 keys in declared order.
Json pending_upload_to_json(const PendingUpload& entry);
// The whole file's text: pretty, two-space indent, "[]" when empty.
Result<std::string> serialize_journal(const std::vector<PendingUpload>& entries);
// Strict reading of the whole file; any fault makes it unreadable.
Result<std::vector<PendingUpload>> parse_journal(std::string_view text);

// JOURNAL_LOCK: held for every read-modify-write in this process.
std::mutex& journal_lock();

// The journal's location, or none when there is no application-data folder.
std::optional<std::filesystem::path> journal_path();

// Caller holds the lock. No path, no file or an unreadable file: empty.
std::vector<PendingUpload> load_journal();
// Caller holds the lock. Replaces the file atomically; a failure is printed
// and answered.
Status save_journal(const std::vector<PendingUpload>& entries);
// Caller holds the lock. Deletes the file of a delivered entry (inside the
// video recordings folder only) and drops every entry of that path.
void finish_delivered_entry(std::vector<PendingUpload>& entries, std::string_view mp4_path);

// Replaces every entry of the same path by `entry`, at the end. Fails, with
// the file left as it was, when the journal could not be read or written.
Status journal_upsert(const PendingUpload& entry);
std::vector<PendingUpload> journal_snapshot();
// Whether an entry still names `path`: the same text, or another spelling of
// the same existing file. A new recording must not be written over it.
bool journal_names(const std::filesystem::path& path);
void journal_remove(std::string_view mp4_path);
void journal_record_attempt(std::string_view mp4_path);
void journal_retire(std::string_view mp4_path);
// Counts a terminal failure; a failure that is not terminal changes nothing.
void journal_record_failure(std::string_view mp4_path, bool terminal);
// Marks the storage half done and finishes a delivered entry. With
// `uploaded` (the file that was read for the upload), a path that now names
// another file leaves the entry as it is and deletes nothing: that file was
// never uploaded, and the entry delivers it later.
void journal_mark_storage_done(std::string_view mp4_path,
                               std::optional<FileIdentity> uploaded = std::nullopt);
void journal_set_tracking_key(std::string_view mp4_path, std::string_view tracking_key);
// The path of the entry that carried the key, or none.
std::optional<std::string> journal_mark_summary_done(std::string_view tracking_key);

// Whether the retry pass should start an attempt for `entry` at `now`.
RetryEligibility retry_eligibility(const PendingUpload& entry, time::TimePoint now);

// The current time of the journal and the retry pass: the system clock,
// unless a test replaced it (null restores it). The program never sets it.
time::TimePoint journal_now();
void set_journal_clock(std::function<time::TimePoint()> clock);

}  // namespace qxr::services
