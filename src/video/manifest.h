// The recording manifest: the persistent list of raw capture files that are
// being written or were captured but not yet handed on, kept in
// $XDG_DATA_HOME/QuorvellaAI/recording_manifest.json so that an interrupted
// recording can be salvaged at the next start.
//
// Every change is a whole read-modify-write of the file under MANIFEST_LOCK
// and, against other processes, a flock on recording_manifest.json.lock;
// nothing is cached between operations. No operation reports a failure:
// failures are printed to standard error and the recording goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qxr::video {

enum class RecordingState { Recording, Captured };

// "recording" / "captured", as stored.
std::string_view state_json_text(RecordingState state);
// "Recording" / "Captured", as diagnostics show it.
std::string_view state_display_text(RecordingState state);

// What a combine and upload of a capture is making: the MP4 it writes and
// the files whose sound that MP4 is to carry (a dual combine's microphone
// and loopback WAVs, which it mixes first, or the one audio file). Entered
// in the capture's entry before the combine writes anything and kept until
// the entry goes, so that recovery after an interruption makes the
// recording again with that sound, or keeps the sound files and says so,
// and never delivers the capture without them. Paths as their bytes.
struct CombineIntent {
  std::string output;
  std::vector<std::string> sound;

  bool operator==(const CombineIntent&) const = default;
};

struct RecordingEntry {
  // The identity of the entry, compared byte for byte: the path's bytes as
  // the system gives them, valid UTF-8 or not. The file keeps a path that
  // is not valid UTF-8 as its text form ("raw_path") and its bytes
  // ("raw_path_bytes", an array of byte values), which reading restores.
  std::string raw_path;
  std::string mime;
  RecordingState state = RecordingState::Recording;
  std::string storage_api_base_url;
  std::optional<std::string> summarize_api_base_url;
  std::uint64_t bytes = 0;  // bytes known written and flushed
  std::string started_at;
  std::string updated_at;
  std::string group_id;
  std::uint32_t segment_index = 0;
  // Written as "combine": {"output", "sound"} after the other keys, only
  // when present.
  std::optional<CombineIntent> combine;

  bool operator==(const RecordingEntry&) const = default;
};

// A path's bytes as JSON: its text when it is valid UTF-8, else the array
// of its byte values; and back.
Json path_to_json(const std::string& path);
Result<std::string> path_from_json(const Json& value);

// The entry as a JSON object in declared field order.
Json entry_to_json(const RecordingEntry& entry);
// The whole file's text: pretty, two-space indent, "[]" when empty.
Result<std::string> serialize_manifest(const std::vector<RecordingEntry>& entries);
// Strict reading of the whole file; any fault makes it unreadable.
Result<std::vector<RecordingEntry>> parse_manifest(std::string_view text);

// MANIFEST_LOCK: held for every read-modify-write of the file. A holder that
// failed leaves it usable (the file is re-read anyway).
std::mutex& manifest_lock();

// The manifest's location, or none when there is no application-data folder.
std::optional<std::filesystem::path> manifest_path();

// Caller holds the lock. A missing or unreadable file is an empty list.
std::vector<RecordingEntry> load_manifest();
// Caller holds the lock. Writes a temporary file of a unique name, flushes
// it to disk, renames it over the manifest and flushes the folder: a crash
// leaves the old list or the new one. False when nothing was written.
bool save_manifest(const std::vector<RecordingEntry>& entries);

// Replaces the entries of the same raw path by `entry`, at the end.
void manifest_upsert(const RecordingEntry& entry);
std::vector<RecordingEntry> manifest_snapshot();
// Drops every entry of the raw path; writes the file even when none matched.
void manifest_remove(std::string_view raw_path);
// In one write: drops every entry of the `removed` raw paths and adds
// `entry` at the end, replacing any of its own raw path. False when the
// change could not be saved: the manifest then lists what it listed before.
[[nodiscard]] bool manifest_replace(const std::vector<std::string>& removed,
                                    const RecordingEntry& entry);
// Enters `intent` in every entry that names `capture` (by its bytes, or as
// the same file); false when none does or the change could not be saved.
bool manifest_record_combine(const std::filesystem::path& capture, const CombineIntent& intent);
// Sets state, bytes and updated_at of the first entry of the raw path.
void manifest_update_progress(std::string_view raw_path, RecordingState state, std::uint64_t bytes);

// The segments of each recording: named groups in first-seen order (each
// sorted by segment index, then start time as bytes), then every entry with
// a blank group id as a group of its own.
std::vector<std::vector<RecordingEntry>> group_manifest_entries(
    std::vector<RecordingEntry> entries);

}  // namespace qxr::video
