#include "services/upload_journal.h"

#include <algorithm>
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

constexpr const char* kRecord = "struct PendingUpload";
constexpr std::string_view kJournalLogTarget = "app_lib::services::upload_journal";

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
  e.terminal_failures = r.or_default<std::uint32_t>("terminal_failures", 0);
  e.retired_at = r.opt<std::string>("retired_at");
  return e;
}

// The element form that lists the values in declared order; the first four
// must be there, later ones take their defaults.
Result<PendingUpload> read_entry_array(const Json& values) {
  constexpr std::size_t kFields = 13;
  if (values.size() < 4 || values.size() > kFields)
    return Err(
        fmt::format("invalid length {}, expected {} with 13 elements", values.size(), kRecord));
  PendingUpload e;
  auto text = [&](std::size_t i, std::string& out) -> Status {
    QXR_TRY(out, json::get<std::string>(values[i]));
    return {};
  };
  auto opt_text = [&](std::size_t i, std::optional<std::string>& out) -> Status {
    if (i >= values.size() || values[i].is_null()) return {};
    QXR_TRY(out, json::get<std::string>(values[i]));
    return {};
  };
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
  if (values.size() > 8) QXR_TRY_STATUS(text(8, e.created_at));
  QXR_TRY_STATUS(count(9, e.attempts));
  QXR_TRY_STATUS(opt_text(10, e.last_attempt_at));
  QXR_TRY_STATUS(count(11, e.terminal_failures));
  QXR_TRY_STATUS(opt_text(12, e.retired_at));
  return e;
}

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == UINT32_MAX ? n : n + 1;
}

PendingUpload* first_entry(std::vector<PendingUpload>& entries, std::string_view mp4_path) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const PendingUpload& e) { return e.mp4_path == mp4_path; });
  return it == entries.end() ? nullptr : &*it;
}

void drop_all(std::vector<PendingUpload>& entries, std::string_view mp4_path) {
  std::erase_if(entries, [&](const PendingUpload& e) { return e.mp4_path == mp4_path; });
}

json_file::ReadList<PendingUpload> read_journal() {
  return json_file::read_list(journal_path(), &parse_journal);
}

// Before a change replaces a journal whose content does not parse, the file
// is kept aside: the deliveries it lists are not silently lost. False when
// it cannot be moved; the change is then not saved.
bool keep_unreadable_journal(const std::string& reason) {
  auto path = journal_path();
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
// the whole list written back (also when nothing matched). A journal that
// exists but could not be read is left as it is: `change` does not run and
// nothing is saved.
Status with_journal(const std::function<void(std::vector<PendingUpload>&)>& change) {
  std::lock_guard lock(journal_lock());
  auto path = journal_path();
  std::optional<json_file::FileLock> file_lock;
  if (path) {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);  // for the lock file
    file_lock.emplace(*path);
  }
  auto loaded = read_journal();
  if (loaded.read_failed) {
    QXR_LOG(log::Level::Error, kJournalLogTarget,
            "upload journal could not be read; change not saved", {"path", path->string()},
            {"error", *loaded.read_failed});
    return Err("upload journal could not be read: " + *loaded.read_failed);
  }
  change(loaded.entries);
  if (loaded.unreadable && !keep_unreadable_journal(*loaded.unreadable))
    return Err("unreadable upload journal could not be kept aside: " + *loaded.unreadable);
  return save_journal(loaded.entries);
}

std::mutex g_clock_lock;
std::function<time::TimePoint()> g_clock;

}  // namespace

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
  j["terminal_failures"] = e.terminal_failures;
  j["retired_at"] = json::or_null(e.retired_at);
  return j;
}

Result<std::string> serialize_journal(const std::vector<PendingUpload>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(pending_upload_to_json(e));
  try {
    return json::pretty(list);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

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

std::mutex& journal_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<fs::path> journal_path() {
  auto dir = platform::known_folders().roaming_app_data();
  if (!dir) return std::nullopt;
  return *dir / "QuorvellaAI" / "pending_uploads.json";
}

std::vector<PendingUpload> load_journal() {
  return read_journal().entries;
}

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

void finish_delivered_entry(std::vector<PendingUpload>& entries, std::string_view mp4_path) {
  const PendingUpload* entry = first_entry(entries, mp4_path);
  if (entry == nullptr) return;
  if (!entry->storage_done || !(entry->summary_done || !entry->summary_required)) return;
  [&] {
    auto dir = recordings::video_recordings_dir();
    if (!dir) {
      err_line("[upload_journal] cannot resolve recordings dir: " + dir.error().message());
      return;
    }
    auto root = recordings::canonical_path(*dir);
    if (!root) return;
    auto file = recordings::canonical_path(fs::path(entry->mp4_path));
    if (!file) return;
    if (!recordings::path_within(*file, *root)) {
      err_line("[upload_journal] refusing to delete outside recordings dir: " + entry->mp4_path);
      return;
    }
    std::error_code ec;
    if (fs::remove(*file, ec)) {
      out_line("[upload_journal] deleted local recording after storage+summary success: " +
               entry->mp4_path);
    } else {
      err_line(fmt::format("[upload_journal] failed to delete {}: {}", entry->mp4_path,
                           text::os_error_text(ec ? ec.value() : ENOENT)));
    }
  }();
  drop_all(entries, std::string(mp4_path));
}

Status journal_upsert(const PendingUpload& entry) {
  return with_journal([&](std::vector<PendingUpload>& entries) {
    drop_all(entries, entry.mp4_path);
    entries.push_back(entry);
  });
}

std::vector<PendingUpload> journal_snapshot() {
  std::lock_guard lock(journal_lock());
  auto path = journal_path();
  std::optional<json_file::FileLock> file_lock;
  if (path) file_lock.emplace(*path);
  return load_journal();
}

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

void journal_record_failure(std::string_view mp4_path, bool terminal) {
  if (!terminal) return;
  (void)with_journal([&](std::vector<PendingUpload>& entries) {
    if (auto* e = first_entry(entries, mp4_path))
      e->terminal_failures = saturating_increment(e->terminal_failures);
  });
}

void journal_mark_storage_done(std::string_view mp4_path, std::optional<FileIdentity> uploaded) {
  (void)with_journal([&](std::vector<PendingUpload>& entries) {
    if (uploaded) {
      auto now = identity_of(fs::path(mp4_path));
      if (now && *now != *uploaded) {
        QXR_LOG(log::Level::Warn, kJournalLogTarget,
                "recording replaced during its upload; the file now at its path is kept for its "
                "own delivery",
                {"path", std::string(mp4_path)});
        return;
      }
    }
    if (auto* e = first_entry(entries, mp4_path)) e->storage_done = true;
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
    if (it == entries.end()) return;
    it->summary_done = true;
    path = it->mp4_path;
    finish_delivered_entry(entries, *path);
  });
  return path;
}

RetryEligibility retry_eligibility(const PendingUpload& entry, time::TimePoint now) {
  if (entry.retired_at) return RetryEligibility::Skip;
  if (entry.terminal_failures >= 2) return RetryEligibility::Exhausted;
  if (!entry.last_attempt_at) return RetryEligibility::Due;
  // Read into 64-bit seconds: a time past 2262 is in the future, not
  // wrapped into the past.
  auto last = time::parse_rfc3339_instant(*entry.last_attempt_at);
  if (!last) return RetryEligibility::Due;
  std::int64_t minutes = 0;
  if (entry.attempts > 0) {
    std::uint32_t exponent = std::min<std::uint32_t>(entry.attempts - 1, 10);
    minutes = std::min<std::int64_t>(5LL << exponent, 360);
  }
  return time::to_instant(now) >= time::plus_seconds(*last, minutes * 60) ? RetryEligibility::Due
                                                                          : RetryEligibility::Skip;
}

time::TimePoint journal_now() {
  std::lock_guard lock(g_clock_lock);
  return g_clock ? g_clock() : time::now();
}

void set_journal_clock(std::function<time::TimePoint()> clock) {
  std::lock_guard lock(g_clock_lock);
  g_clock = std::move(clock);
}

}  // namespace qxr::services
