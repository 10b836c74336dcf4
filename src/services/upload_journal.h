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
  // The terminal failures of each half, counted apart: the summary's
  // refusals end the summary half, the storage half goes on until its own
  // retire the entry. The file also holds them as one "terminal_failures"
  // (legacy_terminal_failures), which is what the version before reads.
  std::uint32_t storage_terminal_failures = 0;
  std::uint32_t summary_terminal_failures = 0;
  std::optional<std::string> retired_at;
  // The device the recording's file was on when the entry last saw it: a
  // file absent from a folder on another device (a drive that is not
  // mounted) is not proven gone. None in an entry the version before wrote.
  std::optional<std::uint64_t> mp4_device;
  // The file as the storage upload read it, once stored: a file that has
  // changed since is neither deleted nor taken as stored.
  std::optional<FileIdentity> stored_file;

  bool operator==(const PendingUpload&) const = default;
};

enum class RetryEligibility { Due, Skip, Exhausted };

// The two halves of a delivery.
enum class DeliveryHalf { Storage, Summary };

// The one count of terminal failures the file carries for the version
// before: the half that still decides the entry's fate (the summary's once
// storage is done, the storage's until then), so that version retires an
// entry exactly when this one does.
std::uint32_t legacy_terminal_failures(const PendingUpload& entry);
// Whether the summary half has ended without a summary: refused for good
// twice. Nothing more is sent to the summary service for the entry.
bool summary_refused_for_good(const PendingUpload& entry);

// The entry as a JSON object: the 13 keys the version before reads, in
// their order, then this version's own.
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
// video recordings folder only) and drops every entry of that path. A file
// that is no longer the one the storage upload read (stored_file) is kept,
// with its entry, to be uploaded again.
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

// What the retry pass found for one entry whose file it could not read.
struct GoneCheck {
  enum class Outcome {
    Removed,   // proven gone: the entries of the path left the journal
    Kept,      // not proven gone; `error` says why the file cannot be read
    Readable,  // the file can be read again
    NoEntry,   // the journal no longer lists the path
  } outcome = Outcome::NoEntry;
  int error = 0;
};
// Under the journal's lock, with the entry as it is now: removes every entry
// of `mp4_path` when its file is absent (ENOENT) from a folder that is
// there and on the device the entry recorded for the file. Anything else
// (another device: a drive not mounted at its mount point; no device
// recorded; the folder away) proves nothing and keeps the entry. The file
// is the one the entry's text leads to (recordings::path_from_text).
GoneCheck journal_remove_if_gone(std::string_view mp4_path);

// The retry pass's turn at one entry whose file it has just read.
struct RetryTurn {
  RetryEligibility verdict = RetryEligibility::Skip;
  std::optional<PendingUpload> entry;  // as it is now; none: the journal no longer lists it
};
// Under the journal's lock, right before the pass starts anything: takes
// the entry as it is now, not as a snapshot once showed it. `busy` (asked
// under the lock) tells that a task of this process is delivering the
// entry: Skip. Otherwise the verdict of retry_eligibility on the current
// entry; Exhausted retires it and Due records the attempt, both saved
// before this returns. `device` (the file's, as just read) is recorded in
// the entry when it differs.
RetryTurn journal_take_retry_turn(std::string_view mp4_path, time::TimePoint now,
                                  std::uint64_t device, const std::function<bool()>& busy);

// Counts a terminal failure of one half; a failure that is not terminal
// changes nothing.
void journal_record_failure(std::string_view mp4_path, DeliveryHalf half, bool terminal);
// Marks the storage half done and finishes a delivered entry. With
// `uploaded` (the file as it was when it was read for the upload), a path
// that now names another file, or the same file with another size or
// modification time, leaves the entry as it is and deletes nothing: those
// bytes were never uploaded, and the entry uploads them at a later pass.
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
