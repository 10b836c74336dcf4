/*
 * Keeps the list of pending recording deliveries as a JSON file and changes it only through
 * whole-file read-modify-write passes. Each mutating operation goes through update_journal, or
 * with_journal, which always writes back. update_journal takes the process mutex and then the file
 * lock, reads and parses the whole list, runs a change on the vector and saves it atomically.
 * Entries are keyed by exact mp4_path text: first_entry edits the first match and drop_all removes
 * every match. Once both halves of a delivery are settled, finish_delivered_entry deletes the
 * recording and drops its entries, unless the file changed after it was stored.
 */
#include "services/upload_journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/json_file.h"
#include "core/text.h"
#include "platform/known_folders.h"
#include "recordings/paths.h"
#include "telemetry/console.h"
#include "telemetry/log.h"

namespace qxr::services {
namespace {

namespace fs = std::filesystem;
using telemetry::err_line;
using telemetry::out_line;

// Names the record type in parse errors, both for object elements and for a positional array of
// the wrong length.
constexpr const char* kRecord = "struct PendingUpload";
// Target under which the QXR_LOG calls of this file report.
constexpr std::string_view kJournalLogTarget = "app_lib::services::upload_journal";

// An entry of the version before holds one count for both halves: it goes
// to the half that still decides the entry (the inverse of
// legacy_terminal_failures), so a file that passes through that version
// and back keeps its counts.
void split_legacy_failures(PendingUpload& e, std::uint32_t combined) {
  (e.storage_done ? e.summary_terminal_failures : e.storage_terminal_failures) = combined;
}

// Every one of the four fields is read with req, unlike most of the entry's fields, so a
// stored_file object lacking one of them fails the whole entry.
FileIdentity read_file_identity(const json::ObjectReader& r) {
  FileIdentity f;
  f.device = r.req<std::uint64_t>("device");
  f.inode = r.req<std::uint64_t>("inode");
  f.size = r.req<std::uint64_t>("size");
  f.mtime_ns = r.req<std::int64_t>("mtime_ns");
  return f;
}

// The first three strings are required. The flags default to false, false and true. The combined
// count is read here but used only when neither per-half key is present.
PendingUpload read_entry_object(const json::ObjectReader& r) {
  PendingUpload e;
  e.mp4_path = r.req<std::string>("mp4_path");
  e.output_filename = r.req<std::string>("output_filename");
  e.storage_api_base_url = r.req<std::string>("storage_api_base_url");
  e.summarize_api_base_url = r.opt<std::string>("summarize_api_base_url");
  e.storage_done = r.or_default<bool>("storage_done", false);
  e.summary_done = r.or_default<bool>("summary_done", false);
  e.summary_required = r.or_default<bool>("summary_required", true);
  e.tracking_key = r.opt<std::string>("tracking_key");
  e.created_at = r.or_default<std::string>("created_at", "");
  e.attempts = r.or_default<std::uint32_t>("attempts", 0);
  e.last_attempt_at = r.opt<std::string>("last_attempt_at");
  const auto combined = r.or_default<std::uint32_t>("terminal_failures", 0);
  e.retired_at = r.opt<std::string>("retired_at");
  const auto& object = r.object();
  // When either per-half key exists, the combined count is ignored and a missing half reads as 0.
  // Example: {"storage_done": true, "terminal_failures": 1} with no per-half keys gives summary 1
  // and storage 0.
  if (object.contains("storage_terminal_failures") ||
      object.contains("summary_terminal_failures")) {
    e.storage_terminal_failures = r.or_default<std::uint32_t>("storage_terminal_failures", 0);
    e.summary_terminal_failures = r.or_default<std::uint32_t>("summary_terminal_failures", 0);
  } else {
    split_legacy_failures(e, combined);
  }
  e.mp4_device = r.opt<std::uint64_t>("mp4_device");
  e.stored_file = r.nested_opt("stored_file", "struct FileIdentity", read_file_identity);
  return e;
}

// The element form that lists the 13 values of the version before in their
// order; the first four must be there, later ones take their defaults.
Result<PendingUpload> read_entry_array(const Json& values) {
  // Accepts 4 to 13 positional elements; shorter or longer arrays fail the whole journal parse.
  constexpr std::size_t kFields = 13;
  if (values.size() < 4 || values.size() > kFields)
    return Err(
        fmt::format("invalid length {}, expected {} with 13 elements", values.size(), kRecord));
  PendingUpload e;
  // Unlike the helpers below, text does not check the index, so it is only called on indices known
  // to exist.
  auto text = [&](std::size_t i, std::string& out) -> Status {
    QXR_TRY(out, json::get<std::string>(values[i]));
    return {};
  };
  // A missing index or a JSON null both leave the optional empty.
  auto opt_text = [&](std::size_t i, std::optional<std::string>& out) -> Status {
    if (i >= values.size() || values[i].is_null()) return {};
    QXR_TRY(out, json::get<std::string>(values[i]));
    return {};
  };
  // flag and count keep the field's default when the array ends before index i.
  auto flag = [&](std::size_t i, bool& out) -> Status {
    if (i >= values.size()) return {};
    QXR_TRY(out, json::get<bool>(values[i]));
    return {};
  };
  auto count = [&](std::size_t i, std::uint32_t& out) -> Status {
    if (i >= values.size()) return {};
    QXR_TRY(out, json::get<std::uint32_t>(values[i]));
    return {};
  };
  QXR_TRY_STATUS(text(0, e.mp4_path));
  QXR_TRY_STATUS(text(1, e.output_filename));
  QXR_TRY_STATUS(text(2, e.storage_api_base_url));
  QXR_TRY_STATUS(opt_text(3, e.summarize_api_base_url));
  QXR_TRY_STATUS(flag(4, e.storage_done));
  QXR_TRY_STATUS(flag(5, e.summary_done));
  QXR_TRY_STATUS(flag(6, e.summary_required));
  QXR_TRY_STATUS(opt_text(7, e.tracking_key));
  // created_at is read only when a ninth element exists; otherwise it stays empty. Example:
  // ["a.mp4","out","url",null] gives storage_done false, summary_required true, attempts 0 and no
  // failures.
  if (values.size() > 8) QXR_TRY_STATUS(text(8, e.created_at));
  QXR_TRY_STATUS(count(9, e.attempts));
  QXR_TRY_STATUS(opt_text(10, e.last_attempt_at));
  std::uint32_t combined = 0;
  QXR_TRY_STATUS(count(11, combined));
  QXR_TRY_STATUS(opt_text(12, e.retired_at));
  // The array form has no per-half counts, so its single count is always split by storage_done.
  split_legacy_failures(e, combined);
  return e;
}

// Stops at UINT32_MAX instead of wrapping to 0, which would reset the retry backoff to no wait.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == UINT32_MAX ? n : n + 1;
}

// Returns a pointer into the vector, valid only until the vector is next resized or erased from.
PendingUpload* first_entry(std::vector<PendingUpload>& entries, std::string_view mp4_path) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const PendingUpload& e) { return e.mp4_path == mp4_path; });
  return it == entries.end() ? nullptr : &*it;
}

// Removes every entry with this exact text, so duplicates of a path go together.
void drop_all(std::vector<PendingUpload>& entries, std::string_view mp4_path) {
  std::erase_if(entries, [&](const PendingUpload& e) { return e.mp4_path == mp4_path; });
}

// read_list separates a file that could not be read (read_failed) from one whose content did not
// parse (unreadable). update_journal treats the two differently.
json_file::ReadList<PendingUpload> read_journal() {
  return json_file::read_list(journal_path(), &parse_journal);
}

// Before a change replaces a journal whose content does not parse, the file
// is kept aside: the deliveries it lists are not silently lost. False when
// it cannot be moved; the change is then not saved.
bool keep_unreadable_journal(const std::string& reason) {
  auto path = journal_path();
  // Without a path nothing can be moved aside, so the change is refused.
  if (!path) return false;
  auto kept = json_file::keep_aside_unreadable(*path);
  if (!kept) {
    QXR_LOG(log::Level::Error, kJournalLogTarget,
            "unreadable upload journal could not be kept aside; change not saved",
            {"path", path->string()}, {"reason", reason}, {"error", kept.error().message()});
    return false;
  }
  QXR_LOG(log::Level::Error, kJournalLogTarget,
          "unreadable upload journal kept aside; the deliveries it lists are not retried",
          {"path", path->string()}, {"kept_as", kept->string()}, {"reason", reason});
  return true;
}

// One read-modify-write: both locks, the whole file read, `change` applied,
// the whole list written back when `change` answers that it changed it. A
// journal that exists but could not be read is left as it is: `change` does
// not run and nothing is saved.
Status update_journal(const std::function<bool(std::vector<PendingUpload>&)>& change) {
  // The process mutex is taken before the file lock; journal_snapshot uses the same order.
  std::lock_guard lock(journal_lock());
  auto path = journal_path();
  std::optional<json_file::FileLock> file_lock;
  if (path) {
    std::error_code ec;
    // The directory must exist for the lock file beside the journal; a failure here is ignored.
    fs::create_directories(path->parent_path(), ec);  // for the lock file
    // The file lock is held until the function returns, covering the read, the change and the
    // save.
    file_lock.emplace(*path);
  }
  auto loaded = read_journal();
  if (loaded.read_failed) {
    QXR_LOG(log::Level::Error, kJournalLogTarget,
            "upload journal could not be read; change not saved", {"path", path->string()},
            {"error", *loaded.read_failed});
    return Err("upload journal could not be read: " + *loaded.read_failed);
  }
  // A change that reports nothing changed returns success without touching the file or the
  // unreadable copy.
  if (!change(loaded.entries)) return {};
  // The unparsable file is moved aside only after the change ran and before the save. If the move
  // fails, the modified list is discarded.
  if (loaded.unreadable && !keep_unreadable_journal(*loaded.unreadable))
    return Err("unreadable upload journal could not be kept aside: " + *loaded.unreadable);
  return save_journal(loaded.entries);
}

// A read-modify-write that writes the list back also when nothing matched.
Status with_journal(const std::function<void(std::vector<PendingUpload>&)>& change) {
  // The wrapper always reports a change, so the list is rewritten even when no entry matched.
  return update_journal([&](std::vector<PendingUpload>& entries) {
    change(entries);
    return true;
  });
}

// Why the bytes at `path` are not those `read` saw; none when they are (or
// the file cannot be read at all).
std::optional<std::string_view> changed_since(const fs::path& path, const FileIdentity& read) {
  auto now = identity_of(path);
  if (!now || *now == read) return std::nullopt;
  // Another device or inode means another file now has the name; the same file with a new size or
  // mtime means its bytes changed.
  if (now->device != read.device || now->inode != read.inode)
    return "recording replaced during its upload; the file now at its path is kept for its own "
           "delivery";
  return "recording changed after it was read for its upload; it is kept and uploaded again";
}

// g_clock is only touched under g_clock_lock; when empty, journal_now falls back to the system
// clock.
std::mutex g_clock_lock;
std::function<time::TimePoint()> g_clock;

}  // namespace

// Optional fields are written as null. The combined terminal_failures is written with the per-half
// counts, so a reader that only knows the combined key still sees the deciding count.
Json pending_upload_to_json(const PendingUpload& e) {
  Json j = Json::object();
  j["mp4_path"] = e.mp4_path;
  j["output_filename"] = e.output_filename;
  j["storage_api_base_url"] = e.storage_api_base_url;
  j["summarize_api_base_url"] = json::or_null(e.summarize_api_base_url);
  j["storage_done"] = e.storage_done;
  j["summary_done"] = e.summary_done;
  j["summary_required"] = e.summary_required;
  j["tracking_key"] = json::or_null(e.tracking_key);
  j["created_at"] = e.created_at;
  j["attempts"] = e.attempts;
  j["last_attempt_at"] = json::or_null(e.last_attempt_at);
  // Example: storage_done false, storage 1, summary 2 writes 1. The same entry with storage_done
  // true writes 2.
  j["terminal_failures"] = legacy_terminal_failures(e);
  j["retired_at"] = json::or_null(e.retired_at);
  j["storage_terminal_failures"] = e.storage_terminal_failures;
  j["summary_terminal_failures"] = e.summary_terminal_failures;
  j["mp4_device"] = json::or_null(e.mp4_device);
  if (e.stored_file) {
    j["stored_file"] = Json{{"device", e.stored_file->device},
                            {"inode", e.stored_file->inode},
                            {"size", e.stored_file->size},
                            {"mtime_ns", e.stored_file->mtime_ns}};
  } else {
    j["stored_file"] = nullptr;
  }
  return j;
}

std::uint32_t legacy_terminal_failures(const PendingUpload& e) {
  return e.storage_done ? e.summary_terminal_failures : e.storage_terminal_failures;
}

// Two summary failures end the summary only while a summary is required and not yet made. Example:
// summary_required false with 5 failures is not refused.
bool summary_refused_for_good(const PendingUpload& e) {
  return e.summary_required && !e.summary_done && e.summary_terminal_failures >= 2;
}

// An exception from pretty-printing becomes an error result instead of escaping to the caller.
Result<std::string> serialize_journal(const std::vector<PendingUpload>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(pending_upload_to_json(e));
  try {
    return json::pretty(list);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

// Any element that fails ends the parse with that error, so one bad entry makes the whole file
// unreadable. Object and array elements may be mixed in one list.
Result<std::vector<PendingUpload>> parse_journal(std::string_view text) {
  QXR_TRY(Json list, json::parse(text));
  if (!list.is_array()) return Err(json::mismatch(list, "a sequence"));
  std::vector<PendingUpload> entries;
  entries.reserve(list.size());
  for (const auto& element : list) {
    if (element.is_array()) {
      QXR_TRY(auto entry, read_entry_array(element));
      entries.push_back(std::move(entry));
    } else {
      QXR_TRY(auto entry, json::read_object(element, kRecord, read_entry_object));
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// A function-local static, initialized once on first use, and thread-safe to initialize.
std::mutex& journal_lock() {
  static std::mutex lock;
  return lock;
}

// None when the platform reports no roaming application-data folder. Every operation then works
// without a file lock, and saves fail.
std::optional<fs::path> journal_path() {
  auto dir = platform::known_folders().roaming_app_data();
  if (!dir) return std::nullopt;
  return *dir / "QuorvellaAI" / "pending_uploads.json";
}

// Keeps only the entries; the read and parse errors are not passed on.
std::vector<PendingUpload> load_journal() {
  return read_journal().entries;
}

// A directory creation error is ignored here; replace_atomically reports the failure when the
// folder is still missing.
Status save_journal(const std::vector<PendingUpload>& entries) {
  auto path = journal_path();
  if (!path) return Err("no application-data folder for the upload journal");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  auto text = serialize_journal(entries);
  if (!text) {
    err_line("[upload_journal] serialize failed: " + text.error().message());
    return Err("serialize failed: " + text.error().message());
  }
  auto written = json_file::replace_atomically(*path, *text);
  if (!written) err_line("[upload_journal] " + written.error().message());
  return written;
}

// Called inside a read-modify-write. The entry is finished only when storage is done and the
// summary is done or not required.
void finish_delivered_entry(std::vector<PendingUpload>& entries, std::string_view mp4_path) {
  PendingUpload* entry = first_entry(entries, mp4_path);
  if (entry == nullptr) return;
  if (!entry->storage_done || !(entry->summary_done || !entry->summary_required)) return;
  // The store holds the bytes its upload read: a file changed since then is
  // not what was stored. It stays, and its entry uploads it again.
  if (entry->stored_file) {
    // A changed file clears storage_done and stored_file. The entry stays, so a later retry
    // uploads the current bytes and nothing is deleted.
    if (auto why = changed_since(fs::path(entry->mp4_path), *entry->stored_file)) {
      QXR_LOG(log::Level::Warn, kJournalLogTarget, std::string(*why), {"path", entry->mp4_path});
      entry->storage_done = false;
      entry->stored_file.reset();
      return;
    }
  }
  // Run as an immediately invoked lambda, so its early returns skip only the deletion. The entry
  // is still dropped below.
  [&] {
    auto dir = recordings::video_recordings_dir();
    if (!dir) {
      err_line("[upload_journal] cannot resolve recordings dir: " + dir.error().message());
      return;
    }
    // If either path cannot be canonicalized, for example when the file is already gone, nothing
    // is deleted, but the entry is still dropped.
    auto root = recordings::canonical_path(*dir);
    if (!root) return;
    auto file = recordings::canonical_path(fs::path(entry->mp4_path));
    if (!file) return;
    // Comparing canonical paths means a symlink or ".." in mp4_path cannot lead the deletion out
    // of the recordings folder.
    if (!recordings::path_within(*file, *root)) {
      err_line("[upload_journal] refusing to delete outside recordings dir: " + entry->mp4_path);
      return;
    }
    std::error_code ec;
    if (fs::remove(*file, ec)) {
      out_line("[upload_journal] deleted local recording after storage+summary success: " +
               entry->mp4_path);
    } else {
      // fs::remove returns false without an error when the file did not exist, so ENOENT is
      // reported then.
      err_line(fmt::format("[upload_journal] failed to delete {}: {}", entry->mp4_path,
                           text::os_error_text(ec ? ec.value() : ENOENT)));
    }
  }();
  // The copy keeps the compared text valid even if mp4_path views an entry's own string, which
  // erase_if can overwrite while it compacts.
  drop_all(entries, std::string(mp4_path));
}

// Afterwards the path has exactly one entry, placed at the end of the list.
Status journal_upsert(const PendingUpload& entry) {
  return with_journal([&](std::vector<PendingUpload>& entries) {
    drop_all(entries, entry.mp4_path);
    entries.push_back(entry);
  });
}

// Same lock order as update_journal, but it creates no directory and changes nothing.
std::vector<PendingUpload> journal_snapshot() {
  std::lock_guard lock(journal_lock());
  auto path = journal_path();
  std::optional<json_file::FileLock> file_lock;
  if (path) file_lock.emplace(*path);
  return load_journal();
}

// fs::equivalent sets ec when either path does not exist, so only an existing file can match by
// another spelling.
bool journal_names(const fs::path& path) {
  const std::string text = path.string();
  for (const auto& entry : journal_snapshot()) {
    if (entry.mp4_path == text) return true;
    std::error_code ec;
    if (fs::equivalent(fs::path(entry.mp4_path), path, ec) && !ec) return true;
  }
  return false;
}

void journal_remove(std::string_view mp4_path) {
  (void)with_journal([&](std::vector<PendingUpload>& entries) { drop_all(entries, mp4_path); });
}

// The timestamp is taken before the locks. Only the first entry of the path is updated.
void journal_record_attempt(std::string_view mp4_path) {
  const std::string now = time::format_rfc3339(journal_now());
  (void)with_journal([&](std::vector<PendingUpload>& entries) {
    if (auto* e = first_entry(entries, mp4_path)) {
      e->attempts = saturating_increment(e->attempts);
      e->last_attempt_at = now;
    }
  });
}

void journal_retire(std::string_view mp4_path) {
  const std::string now = time::format_rfc3339(journal_now());
  (void)with_journal([&](std::vector<PendingUpload>& entries) {
    if (auto* e = first_entry(entries, mp4_path)) e->retired_at = now;
  });
}

// Without an entry for the path, the change reports no change and check keeps its NoEntry default.
GoneCheck journal_remove_if_gone(std::string_view mp4_path) {
  const fs::path file = recordings::path_from_text(mp4_path);
  GoneCheck check;
  (void)update_journal([&](std::vector<PendingUpload>& entries) {
    const PendingUpload* e = first_entry(entries, mp4_path);
    if (e == nullptr) return false;
    struct stat meta {};
    if (::stat(file.c_str(), &meta) == 0) {
      check.outcome = GoneCheck::Outcome::Readable;
      return false;
    }
    // errno is read right after the failing stat, before any other call can overwrite it.
    check.error = errno;
    check.outcome = GoneCheck::Outcome::Kept;
    // A failure other than ENOENT, or an entry with no recorded device, stays Kept with that
    // errno.
    if (check.error != ENOENT || !e->mp4_device) return false;
    // The name is absent from the folder it was recorded in only when that
    // folder is there on the same device: an empty mount point is not the
    // drive the file was written to.
    const auto parent = file.parent_path();
    struct stat folder {};
    // A bare file name has an empty parent, so the current directory is checked. Example: recorded
    // device 5, folder now on device 7 (an empty mount point) stays Kept with ENOENT.
    if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        static_cast<std::uint64_t>(folder.st_dev) != *e->mp4_device)
      return false;
    // Only this branch saves the list: every entry of the path is dropped and the error is
    // cleared.
    check.outcome = GoneCheck::Outcome::Removed;
    check.error = 0;
    drop_all(entries, mp4_path);
    return true;
  });
  return check;
}

RetryTurn journal_take_retry_turn(std::string_view mp4_path, time::TimePoint now,
                                  std::uint64_t device, const std::function<bool()>& busy) {
  RetryTurn turn;
  const std::string stamp = time::format_rfc3339(now);
  (void)update_journal([&](std::vector<PendingUpload>& entries) {
    PendingUpload* e = first_entry(entries, mp4_path);
    if (e == nullptr) return false;
    bool changed = false;
    // The device is refreshed even when the verdict turns out to be Skip, and that alone causes a
    // save.
    if (e->mp4_device != device) {
      e->mp4_device = device;
      changed = true;
    }
    // A busy entry is skipped without judging eligibility, so it is neither retired nor charged an
    // attempt.
    turn.verdict = busy() ? RetryEligibility::Skip : retry_eligibility(*e, now);
    // Stamping retired_at makes every later verdict Skip. Recording a Due attempt starts the next
    // backoff wait.
    if (turn.verdict == RetryEligibility::Exhausted) {
      e->retired_at = stamp;
      changed = true;
    } else if (turn.verdict == RetryEligibility::Due) {
      e->attempts = saturating_increment(e->attempts);
      e->last_attempt_at = stamp;
      changed = true;
    }
    // A copy taken after the edits; when no entry matched, entry stays empty and the verdict stays
    // Skip.
    turn.entry = *e;
    return changed;
  });
  return turn;
}

void journal_record_failure(std::string_view mp4_path, DeliveryHalf half, bool terminal) {
  // Returns before any lock or file access.
  if (!terminal) return;
  (void)with_journal([&](std::vector<PendingUpload>& entries) {
    if (auto* e = first_entry(entries, mp4_path)) {
      auto& count = half == DeliveryHalf::Storage ? e->storage_terminal_failures
                                                  : e->summary_terminal_failures;
      count = saturating_increment(count);
    }
  });
}

void journal_mark_storage_done(std::string_view mp4_path, std::optional<FileIdentity> uploaded) {
  (void)with_journal([&](std::vector<PendingUpload>& entries) {
    if (uploaded) {
      // A changed file returns before the entry is touched, but the with_journal wrapper still
      // rewrites the list as it was.
      if (auto why = changed_since(fs::path(mp4_path), *uploaded)) {
        QXR_LOG(log::Level::Warn, kJournalLogTarget, std::string(*why),
                {"path", std::string(mp4_path)});
        return;
      }
    }
    if (auto* e = first_entry(entries, mp4_path)) {
      e->storage_done = true;
      // Without uploaded, any stored_file already in the entry is kept as it was.
      if (uploaded) e->stored_file = *uploaded;
    }
    // Runs even when no entry matched; finish_delivered_entry then returns at once.
    finish_delivered_entry(entries, mp4_path);
  });
}

void journal_set_tracking_key(std::string_view mp4_path, std::string_view tracking_key) {
  (void)with_journal([&](std::vector<PendingUpload>& entries) {
    if (auto* e = first_entry(entries, mp4_path)) e->tracking_key = std::string(tracking_key);
  });
}

std::optional<std::string> journal_mark_summary_done(std::string_view tracking_key) {
  std::optional<std::string> path;
  (void)with_journal([&](std::vector<PendingUpload>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const PendingUpload& e) {
      return e.tracking_key && *e.tracking_key == tracking_key;
    });
    // Only the first entry carrying the key is marked.
    if (it == entries.end()) return;
    it->summary_done = true;
    // The path is reported even when finish_delivered_entry keeps the entry because the file
    // changed.
    path = it->mp4_path;
    finish_delivered_entry(entries, *path);
  });
  return path;
}

RetryEligibility retry_eligibility(const PendingUpload& entry, time::TimePoint now) {
  // The checks run in order: retired, storage exhausted, summary exhausted (only after storage is
  // done), never attempted, then backoff.
  if (entry.retired_at) return RetryEligibility::Skip;
  // One terminal failure of a half is forgiven, the second ends that half.
  // Storage that cannot be done retires the entry; a summary that cannot be
  // made retires it only once storage is done.
  if (!entry.storage_done && entry.storage_terminal_failures >= 2)
    return RetryEligibility::Exhausted;
  if (entry.storage_done && summary_refused_for_good(entry)) return RetryEligibility::Exhausted;
  if (!entry.last_attempt_at) return RetryEligibility::Due;
  // Read into 64-bit seconds: a time past 2262 is in the future, not
  // wrapped into the past.
  auto last = time::parse_rfc3339_instant(*entry.last_attempt_at);
  // An unparsable last_attempt_at counts as Due instead of blocking the entry.
  if (!last) return RetryEligibility::Due;
  std::int64_t minutes = 0;
  if (entry.attempts > 0) {
    // Wait = min(5 << min(attempts-1, 10), 360) minutes. Attempts 1, 2, 3 give 5, 10 and 20
    // minutes, and attempt 8 gives 640, capped to 360. With no attempts the wait is zero.
    std::uint32_t exponent = std::min<std::uint32_t>(entry.attempts - 1, 10);
    minutes = std::min<std::int64_t>(5LL << exponent, 360);
  }
  return time::to_instant(now) >= time::plus_seconds(*last, minutes * 60) ? RetryEligibility::Due
                                                                          : RetryEligibility::Skip;
}

// The lock is held while a replacement clock runs, so the clock must not call set_journal_clock.
time::TimePoint journal_now() {
  std::lock_guard lock(g_clock_lock);
  return g_clock ? g_clock() : time::now();
}

void set_journal_clock(std::function<time::TimePoint()> clock) {
  std::lock_guard lock(g_clock_lock);
  g_clock = std::move(clock);
}

}  // namespace qxr::services
