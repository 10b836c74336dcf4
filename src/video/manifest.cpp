/*
 * Keeps the recording manifest, a JSON array of RecordingEntry objects, and changes it only by
 * whole read-modify-write cycles. Each public change takes a ManifestGuard, reads the file through
 * read_manifest, edits the entry list in memory and writes it back through save_changed, which
 * refuses to write over a file that could not be read. entry_to_json and parse_manifest are the
 * two directions of the file format, and path_to_json and path_from_json carry paths that are not
 * valid UTF-8 as arrays of bytes. group_manifest_entries is a pure function that orders loaded
 * entries into the segments of each recording.
 */
#include "video/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "core/json_file.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/known_folders.h"
#include "telemetry/log.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifestLogTarget = "app_lib::video::recording_manifest";

// Sends the line and its newline in one write, then flushes, so the message appears at once and
// whole.
void print_error(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Throws rather than returning an error because it runs inside the reader callback in
// parse_manifest; any text other than the two stored forms stops the parse.
RecordingState read_state(const std::string& text) {
  if (text == "recording") return RecordingState::Recording;
  if (text == "captured") return RecordingState::Captured;
  throw json::ReadError{"unknown variant `" + text + "`, expected `recording` or `captured`"};
}

}  // namespace

std::string_view state_json_text(RecordingState state) {
  return state == RecordingState::Recording ? "recording" : "captured";
}

std::string_view state_display_text(RecordingState state) {
  return state == RecordingState::Recording ? "Recording" : "Captured";
}

// For example, "/a" stays the string "/a", while the bytes 0x2F 0xFF become [47, 255]; the
// unsigned char loop keeps each value in 0..255 rather than negative.
Json path_to_json(const std::string& path) {
  if (text::is_valid_utf8(path)) return path;
  Json bytes = Json::array();
  for (unsigned char c : path) bytes.push_back(c);
  return bytes;
}

// Accepts either form written by path_to_json; anything else fails with the error from json::get.
Result<std::string> path_from_json(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  QXR_TRY(auto bytes, json::get<std::vector<std::uint8_t>>(value));
  return std::string(bytes.begin(), bytes.end());
}

namespace {

// Turns a Result failure into the exception that the object readers in parse_manifest expect.
std::string read_path(const Json& value) {
  auto path = path_from_json(value);
  if (!path) throw json::ReadError{path.error().message()};
  return std::move(path).value();
}

}  // namespace

Json entry_to_json(const RecordingEntry& e) {
  Json j = Json::object();
  // The text form is lossy for invalid UTF-8; raw_path_bytes below carries the exact bytes.
  j["raw_path"] = text::lossy_utf8(e.raw_path);
  j["mime"] = e.mime;
  j["state"] = state_json_text(e.state);
  j["storage_api_base_url"] = e.storage_api_base_url;
  j["summarize_api_base_url"] = json::or_null(e.summarize_api_base_url);
  j["bytes"] = e.bytes;
  j["started_at"] = e.started_at;
  j["updated_at"] = e.updated_at;
  j["group_id"] = e.group_id;
  j["segment_index"] = e.segment_index;
  // A path that is not valid UTF-8 (a home folder named in another
  // encoding) is kept as its bytes beside the text form, which names
  // another file or none.
  if (!text::is_valid_utf8(e.raw_path)) j["raw_path_bytes"] = path_to_json(e.raw_path);
  // An absent intent writes no "combine" key at all, not null.
  if (e.combine) {
    Json combine = Json::object();
    combine["output"] = path_to_json(e.combine->output);
    Json sound = Json::array();
    for (const auto& file : e.combine->sound) sound.push_back(path_to_json(file));
    combine["sound"] = std::move(sound);
    j["combine"] = std::move(combine);
  }
  return j;
}

Result<std::string> serialize_manifest(const std::vector<RecordingEntry>& entries) {
  Json array = Json::array();
  for (const auto& e : entries) array.push_back(entry_to_json(e));
  // Any exception from json::pretty becomes an error Result instead of escaping to the caller.
  try {
    return json::pretty(array);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

Result<std::vector<RecordingEntry>> parse_manifest(std::string_view text) {
  QXR_TRY(Json root, json::parse(text));
  // The top level must be an array. The first item that fails to read returns its error, so one
  // bad entry rejects the whole file.
  if (!root.is_array()) return Err(json::mismatch(root, "a sequence"));
  std::vector<RecordingEntry> entries;
  entries.reserve(root.size());
  for (const auto& item : root) {
    QXR_TRY(auto entry, json::read_object(item, "struct RecordingEntry", [](json::ObjectReader& r) {
              RecordingEntry e;
              e.raw_path = r.req<std::string>("raw_path");
              e.mime = r.req<std::string>("mime");
              e.state = read_state(r.req<std::string>("state"));
              e.storage_api_base_url = r.req<std::string>("storage_api_base_url");
              e.summarize_api_base_url = r.opt<std::string>("summarize_api_base_url");
              e.bytes = r.or_default<std::uint64_t>("bytes", 0);
              e.started_at = r.req<std::string>("started_at");
              e.updated_at = r.req<std::string>("updated_at");
              e.group_id = r.or_default<std::string>("group_id", "");
              e.segment_index = r.or_default<std::uint32_t>("segment_index", 0);
              // When present, the exact bytes override the lossy text form read above.
              if (auto bytes = r.opt<std::vector<std::uint8_t>>("raw_path_bytes"))
                e.raw_path.assign(bytes->begin(), bytes->end());
              e.combine =
                  r.nested_opt("combine", "struct CombineIntent", [](json::ObjectReader& c) {
                    CombineIntent intent;
                    intent.output = read_path(c.req<Json>("output"));
                    for (const auto& file : c.req<std::vector<Json>>("sound"))
                      intent.sound.push_back(read_path(file));
                    return intent;
                  });
              return e;
            }));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A function-local static, created once on first use and shared by every caller in the process.
std::mutex& manifest_lock() {
  static std::mutex lock;
  return lock;
}

// None when the platform reports no roaming application-data folder; no file is then read or
// written.
std::optional<fs::path> manifest_path() {
  auto dir = platform::known_folders().roaming_app_data();
  if (!dir) return std::nullopt;
  return *dir / "QuorvellaAI" / "recording_manifest.json";
}

namespace {

using LoadedManifest = json_file::ReadList<RecordingEntry>;

// Its entries, read_failed and unreadable fields drive load_manifest and save_changed.
LoadedManifest read_manifest() {
  return json_file::read_list(manifest_path(), &parse_manifest);
}

// Saves `loaded` after a change. A manifest that exists but could not be
// opened or read is left as it is: the change is not saved. One whose content
// does not parse is kept aside first, so the captures it lists can still be
// found by a person; when it cannot be moved, the change is not saved.
bool save_changed(const LoadedManifest& loaded) {
  if (loaded.read_failed) {
    QXR_LOG(log::Level::Error, kManifestLogTarget,
            "recording manifest could not be read; change not saved",
            {"path", manifest_path()->string()}, {"error", *loaded.read_failed});
    return false;
  }
  if (loaded.unreadable) {
    auto path = manifest_path();
    // Without a path there is nothing to keep aside or write, so the change counts as not saved.
    if (!path) return false;
    auto kept = json_file::keep_aside_unreadable(*path);
    if (!kept) {
      QXR_LOG(log::Level::Error, kManifestLogTarget,
              "unreadable recording manifest could not be kept aside; change not saved",
              {"path", path->string()}, {"reason", *loaded.unreadable},
              {"error", kept.error().message()});
      return false;
    }
    QXR_LOG(log::Level::Error, kManifestLogTarget,
            "unreadable recording manifest kept aside; the captures it lists are not recovered",
            {"path", path->string()}, {"kept_as", kept->string()}, {"reason", *loaded.unreadable});
  }
  return save_manifest(loaded.entries);
}

}  // namespace

// Drops the failure flags: a file that failed to read or parse gives whatever entries read_list
// returned.
std::vector<RecordingEntry> load_manifest() {
  return read_manifest().entries;
}

bool save_manifest(const std::vector<RecordingEntry>& entries) {
  auto path = manifest_path();
  if (!path) return false;
  std::error_code ec;
  // The error_code form keeps a failure here from throwing; its result is not checked.
  fs::create_directories(path->parent_path(), ec);
  auto text = serialize_manifest(entries);
  if (!text) {
    print_error("[recording_manifest] serialize failed: " + text.error().message());
    return false;
  }
  if (auto replaced = json_file::replace_atomically(*path, *text); !replaced) {
    print_error("[recording_manifest] " + replaced.error().message());
    return false;
  }
  return true;
}

namespace {

// MANIFEST_LOCK for this process, then the lock file for every other one.
class ManifestGuard {
 public:
  // Members are built in declaration order, so the mutex is taken before the file lock and
  // released after it. The file lock is taken only when a manifest path exists.
  ManifestGuard() : in_process_(manifest_lock()) {
    if (auto path = manifest_path()) {
      std::error_code ec;
      fs::create_directories(path->parent_path(), ec);
      file_.emplace(*path);
    }
  }

 private:
  std::lock_guard<std::mutex> in_process_;
  std::optional<json_file::FileLock> file_;
};

}  // namespace

void manifest_upsert(const RecordingEntry& entry) {
  ManifestGuard lock;
  auto loaded = read_manifest();
  // Removes every entry with the same bytes, duplicates included, so afterwards the path appears
  // exactly once, at the end.
  std::erase_if(loaded.entries,
                [&](const RecordingEntry& e) { return e.raw_path == entry.raw_path; });
  loaded.entries.push_back(entry);
  // The result of the save is ignored; a failure has already been logged or printed.
  save_changed(loaded);
}

std::vector<RecordingEntry> manifest_snapshot() {
  ManifestGuard lock;
  return load_manifest();
}

void manifest_remove(std::string_view raw_path) {
  ManifestGuard lock;
  auto loaded = read_manifest();
  std::erase_if(loaded.entries, [&](const RecordingEntry& e) { return e.raw_path == raw_path; });
  save_changed(loaded);
}

bool manifest_replace(const std::vector<std::string>& removed, const RecordingEntry& entry) {
  ManifestGuard lock;
  auto loaded = read_manifest();
  // For example, with removed = {"a"} and entry.raw_path = "b", any "a" or "b" entries go, then
  // the new "b" is added, all in one save.
  std::erase_if(loaded.entries, [&](const RecordingEntry& e) {
    return e.raw_path == entry.raw_path ||
           std::find(removed.begin(), removed.end(), e.raw_path) != removed.end();
  });
  loaded.entries.push_back(entry);
  return save_changed(loaded);
}

bool manifest_record_combine(const fs::path& capture, const CombineIntent& intent) {
  ManifestGuard lock;
  auto loaded = read_manifest();
  bool named = false;
  for (auto& e : loaded.entries) {
    std::error_code ec;
    // Also matches an entry written under another spelling of the same file. equivalent sets ec
    // when either path is missing, and the !ec check then treats that as no match.
    if (e.raw_path == capture.native() ||
        (fs::equivalent(fs::path(e.raw_path), capture, ec) && !ec)) {
      e.combine = intent;
      named = true;
    }
  }
  // Nothing is written when no entry matched.
  return named && save_changed(loaded);
}

void manifest_update_progress(std::string_view raw_path, RecordingState state,
                              std::uint64_t bytes) {
  ManifestGuard lock;
  // A missing or unreadable file loads as empty, so no entry is found and nothing is written.
  auto entries = load_manifest();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const RecordingEntry& e) { return e.raw_path == raw_path; });
  if (it == entries.end()) return;
  it->state = state;
  it->bytes = bytes;
  it->updated_at = time::format_rfc3339(time::now());
  save_manifest(entries);
}

std::vector<std::vector<RecordingEntry>> group_manifest_entries(
    std::vector<RecordingEntry> entries) {
  // std::map orders by key, so keys records first-seen order for the output.
  std::vector<std::string> keys;
  std::map<std::string, std::vector<RecordingEntry>> groups;
  std::vector<std::vector<RecordingEntry>> ungrouped;
  for (auto& e : entries) {
    // An id made only of white space counts as blank; each such entry becomes a group of one.
    if (text::trim_unicode(e.group_id).empty()) {
      ungrouped.push_back({std::move(e)});
      continue;
    }
    auto [it, inserted] = groups.try_emplace(e.group_id);
    if (inserted) keys.push_back(e.group_id);
    it->second.push_back(std::move(e));
  }
  std::vector<std::vector<RecordingEntry>> out;
  out.reserve(keys.size() + ungrouped.size());
  for (const auto& key : keys) {
    auto& group = groups[key];
    // stable_sort keeps file order for ties. For example, A(g1, seg 1), B(blank), C(g1, seg 0),
    // D(g2) give [[C, A], [D], [B]].
    std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
      if (a.segment_index != b.segment_index) return a.segment_index < b.segment_index;
      // std::string compares as unsigned bytes (char_traits<char>::compare).
      return a.started_at < b.started_at;
    });
    out.push_back(std::move(group));
  }
  for (auto& g : ungrouped) out.push_back(std::move(g));
  return out;
}

}  // namespace qxr::video
