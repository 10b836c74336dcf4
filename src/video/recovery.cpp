#include "video/recovery.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "recordings/file_names.h"
#include "recordings/paths.h"
#include "services/upload_journal.h"
#include "telemetry/console.h"
#include "telemetry/log.h"
#include "video/combine_upload.h"
#include "video/ffmpeg.h"
#include "video/file_io.h"
#include "video/media_recorder.h"
#include "video/output_claim.h"
#include "video/playable.h"
#include "video/recording_sink.h"
#include "video/segment_join.h"
#include "video/upload_tasks.h"
#include "video/writer_record.h"

namespace qxr::video {

using recordings::canonical_path;
using recordings::check_output_file;
using recordings::is_in_recordings_dir;
using recordings::recording_output_path;
using telemetry::err_line;
using telemetry::out_line;

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_running{false};
std::atomic<bool> g_follow_up{false};

constexpr std::size_t kErrorTail = 400;
// What a copy that FFmpeg did not finish must still play to be kept.
constexpr double kMinPlayableSeconds = 1.0;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// A raw path (its bytes) as the lines and answers show it.
std::string shown(const std::string& raw_path) {
  return text::lossy_utf8(raw_path);
}

// The raw path's file name without its extension, or "recording".
std::string stem_of(const std::string& raw_path) {
  fs::path name = fs::path(raw_path).filename();
  if (name.empty() || name == "." || name == "..") return "recording";
  return name.stem().string();
}

// Whether the raw file of an entry may be touched: one that exists must be,
// resolved, inside the recordings folders. A missing file is no harm.
bool raw_inside_folders(const std::string& raw_path) {
  auto canonical = canonical_path(raw_path);
  return !canonical || is_in_recordings_dir(*canonical);
}

// Drops an entry whose raw file lies outside the recordings folders,
// leaving the file alone. True when it did.
bool dropped_as_outside(const RecordingEntry& entry) {
  if (raw_inside_folders(entry.raw_path)) return false;
  err_line("[reconcile] raw file outside the recordings folders, dropping manifest entry: " +
           shown(entry.raw_path));
  manifest_remove(entry.raw_path);
  return true;
}

// An output name of this pass and its claim.
struct ClaimedOutput {
  fs::path path;
  recordings::OutputClaim claim;
};

// `name` + ".mp4" in the video recordings folder or, when that is taken by
// an existing file, by an output of this pass, by another writer (a pass of
// another process) or by a recording the upload journal still has to
// deliver, the first free one of name-1.mp4, name-2.mp4, ... The name is
// claimed before it is checked, so no other writer picks it meanwhile. A
// name that would pass the limit is cut short (recordings/file_names.h).
Result<ClaimedOutput> free_output_path(const std::string& name, std::set<std::string>& taken) {
  QXR_TRY(fs::path first, recording_output_path(name, "mp4"));
  const std::string stem = first.stem().string();
  for (std::uint64_t n = 0;; ++n) {
    fs::path candidate =
        first.parent_path() /
        recordings::bounded_file_name(n == 0 ? stem : fmt::format("{}-{}", stem, n), ".mp4");
    const std::string& bytes = candidate.native();
    if (taken.count(bytes) > 0) continue;
    recordings::OutputClaim claim(candidate);
    if (claim.outcome() == recordings::OutputClaim::Outcome::Busy) continue;
    if (!claim.held())
      return Err(fmt::format("cannot claim {}: {}", text::path_text(candidate), claim.failure()));
    std::error_code ec;
    const bool exists = fs::symlink_status(candidate, ec).type() != fs::file_type::not_found;
    if (exists || journal_names_file(candidate)) continue;
    taken.insert(bytes);
    return ClaimedOutput{candidate, std::move(claim)};
  }
}

// Whether the manifest still lists an entry of each of `entries`: another
// pass may have dealt with them before this one claimed them.
bool still_listed(const std::vector<RecordingEntry>& entries) {
  std::set<std::string> listed;
  for (const auto& e : manifest_snapshot()) listed.insert(e.raw_path);
  return std::all_of(entries.begin(), entries.end(),
                     [&](const RecordingEntry& e) { return listed.count(e.raw_path) > 0; });
}

std::optional<std::string> active_raw_path() {
  auto active = active_sink_path();
  if (!active) return std::nullopt;
  return active->native();
}

// The last `n` characters (code points) of `s`.
std::string last_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = s.size();
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) ++count;
  }
  return s.substr(i);
}

// FFmpeg with `args` on the blocking pool.
Result<FfmpegRun> run_on_blocking_pool(const fs::path& ffmpeg,
                                       const std::vector<std::string>& args) {
  try {
    return rt::run_blocking([&] { return run_ffmpeg_blocking(ffmpeg, args); });
  } catch (...) {
    return Err("ffmpeg task join error: " + rt::task_failure_text(std::current_exception()));
  }
}

// The finished MP4 at `output`, made from the entry's raw capture: its
// picture with the sound of `sound` when given (a combine's audio file, or
// the mix of its microphone and loopback), else the capture alone.
Status salvage_capture(const RecordingEntry& entry, const fs::path& output,
                       const std::optional<fs::path>& sound = std::nullopt) {
  auto ffmpeg = locate_ffmpeg();
  if (!ffmpeg) return Err("ffmpeg unavailable: " + ffmpeg.error().message());
  QXR_TRY(fs::path input, recordings::validate_recording_path(entry.raw_path));
  QXR_TRY_STATUS(check_output_file(output));
  const bool copy = !sound && entry.mime.starts_with("video/mp4");
  const fs::path audio = sound.value_or(input);
  std::vector<std::string> args;
  if (copy) {
    args = {"-i", input.native(), "-c", "copy", "-movflags", "+faststart", "-y", output.native()};
  } else {
    H264Encoder encoder = choose_h264_encoder(*ffmpeg);
    args = build_encode_args(input.native(), audio.native(), output.native(), encoder);
  }
  auto ran = run_on_blocking_pool(*ffmpeg, args);
  if (!ran) return ran.error();
  const std::uint64_t size = size_or_zero(output);
  const std::string status = exit_status_text(ran->exit_code);
  // The raw capture is deleted after this: the salvage must play as the
  // capture does, whatever FFmpeg answered (it exits 0 on a full disk with
  // a copy cut off before its index).
  auto plays = [&] {
    return check_output_plays(
        *ffmpeg, output,
        copy ? expected_from_copy(*ffmpeg, input) : expected_from_inputs(*ffmpeg, input, audio));
  };
  // On the disk before the raw capture goes.
  auto synced = [&]() -> Status {
    if (auto unsynced = sync_to_disk(output)) {
      remove_quietly(output);
      return Err(
          fmt::format("ffmpeg salvage failed ({}): the salvaged file could not be flushed "
                      "to disk: {}",
                      status, *unsynced));
    }
    return {};
  };
  if (ran->exit_code == 0 && size > 0) {
    auto played = plays();
    if (played) return synced();
    remove_quietly(output);
    return Err(fmt::format("ffmpeg salvage failed ({}): the salvaged file does not play: {}",
                           status, played.error().message()));
  }
  // A partly written copy is kept only when it plays.
  if (copy && size >= kMinSalvageBytes && plays_for(*ffmpeg, output, kMinPlayableSeconds) &&
      plays()) {
    err_line(fmt::format("[reconcile] ffmpeg exited {} but produced {} bytes — accepting salvage",
                         status, size));
    return synced();
  }
  remove_quietly(output);
  return Err(fmt::format("ffmpeg salvage failed ({}): {}", status,
                         last_chars(text::lossy_utf8(ran->err), kErrorTail)));
}

// Starts the storage upload and, when wanted, the summary upload of a
// salvaged recording.
void start_recovered_uploads(const AppHandle& app, const services::PendingUpload& pending,
                             bool summary_wanted) {
  Session session = app.state<auth::SharedAuthState>();
  spawn_storage_upload({app, pending.mp4_path, pending.storage_api_base_url,
                        pending.output_filename, "recovered", session});
  if (summary_wanted)
    spawn_summarize_upload(
        {app, pending.mp4_path, *pending.summarize_api_base_url, "", "recovered", session});
}

// Journals a salvaged recording and starts its uploads. When the journal
// cannot take it, nothing starts and the failure is reported.
Status hand_on(const AppHandle& app, const RecordingEntry& entry, const fs::path& output) {
  std::string output_name = output.filename().string();
  if (output_name.empty()) output_name = "recovered.mp4";
  const bool summary_wanted =
      entry.summarize_api_base_url && !text::trim_unicode(*entry.summarize_api_base_url).empty();
  services::PendingUpload pending;
  pending.mp4_path = text::path_text(output);
  pending.output_filename = output_name;
  pending.storage_api_base_url = entry.storage_api_base_url;
  pending.summarize_api_base_url = entry.summarize_api_base_url;
  pending.summary_required = summary_wanted;
  pending.created_at = time::format_rfc3339(services::journal_now());
  if (auto file = services::identity_of(output)) pending.mp4_device = file->device;
  // Counted as being delivered from its entry's first moment on: a retry
  // pass before its tasks start leaves it alone.
  DeliveryInFlight starting(pending.mp4_path);
  if (auto journaled = services::journal_upsert(pending); !journaled) {
    report_not_journaled(app, pending.mp4_path, "recovered", journaled.error());
    return journaled;
  }
  start_recovered_uploads(app, pending, summary_wanted);
  return {};
}

// Removes the raw file of an entry, and the sound files of its combine,
// each only inside the recordings folders.
void remove_sources(const RecordingEntry& entry) {
  std::vector<std::string> sources = {entry.raw_path};
  if (entry.combine)
    sources.insert(sources.end(), entry.combine->sound.begin(), entry.combine->sound.end());
  for (const auto& source : sources)
    if (raw_inside_folders(source)) remove_quietly(source);
}

// The sound files of an entry's combine that are no longer there to be
// read (gone, not a regular file, outside the recordings folders).
std::vector<std::string> missing_sound(const CombineIntent& combine) {
  std::vector<std::string> missing;
  for (const auto& file : combine.sound)
    if (!recordings::validate_recording_path(file)) missing.push_back(shown(file));
  return missing;
}

// "a, b" of the sound files, as the lines show them.
std::string sound_list(const CombineIntent& combine) {
  std::string out;
  for (const auto& file : combine.sound) out += (out.empty() ? "" : ", ") + shown(file);
  return out;
}

// An entry whose combine was cut off after it journaled its recording: the
// recording is on its way, and what the combine had still to remove goes.
// True when that was so.
bool finished_interrupted_combine(const RecordingEntry& entry) {
  if (!entry.combine) return false;
  const fs::path output(entry.combine->output);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(output, ec)) || !journal_names_file(output))
    return false;
  out_line(
      fmt::format("[reconcile] an interrupted combine of {} was journaled as {}; removing "
                  "its sources",
                  shown(entry.raw_path), text::path_text(output)));
  // The recording is on the disk before its sources go.
  if (auto unsynced = sync_to_disk(output)) {
    err_line(fmt::format("[reconcile] could not flush {} to disk, keeping its sources: {}",
                         text::path_text(output), *unsynced));
    return true;
  }
  manifest_remove(entry.raw_path);
  remove_sources(entry);
  return true;
}

// The sound that the entry's combine was to give its recording, ready for
// the salvage: its one audio file, or the mix of its two files, made here.
Result<fs::path> combine_sound(const CombineIntent& combine, CombineHold& hold) {
  std::vector<fs::path> files;
  for (const auto& file : combine.sound) {
    QXR_TRY(fs::path checked, recordings::validate_recording_path(file));
    QXR_TRY_STATUS(hold.inputs.claim(checked));
    files.push_back(std::move(checked));
  }
  if (files.size() == 1) return files.front();
  if (files.size() != 2)
    return Err("a combine of " + std::to_string(files.size()) + " sound files");
  auto ffmpeg = locate_ffmpeg();
  if (!ffmpeg) return Err("ffmpeg unavailable: " + ffmpeg.error().message());
  QXR_TRY(fs::path dir, recordings::ensure_video_recordings_dir());
  auto mix = reserve_mix_file(dir, mix_stamp(), &hold);
  if (!mix) return Err("the sound could not be mixed: " + mix.error().message());
  auto ran = run_on_blocking_pool(
      *ffmpeg, build_amix_args(files[0].native(), files[1].native(), mix->native()));
  if (!ran) return ran.error();
  if (ran->exit_code != 0)
    return Err(fmt::format("the sound could not be mixed ({}): {}",
                           exit_status_text(ran->exit_code),
                           last_chars(text::lossy_utf8(ran->err), kErrorTail)));
  return *mix;
}

// One entry of the salvage phase; a result when it was salvaged.
std::optional<ReconciledRecording> salvage_entry(const AppHandle& app, const RecordingEntry& entry,
                                                 const std::optional<std::string>& active,
                                                 std::set<std::string>& handled,
                                                 std::set<std::string>& outputs) {
  if ((active && entry.raw_path == *active) || handled.count(entry.raw_path) > 0)
    return std::nullopt;
  // Held until the entry is dealt with: no recording starts on the file
  // meanwhile. A file that a recording holds (a sink of another process)
  // is skipped like this process's own.
  const SharedFileLock lock(entry.raw_path);
  if (lock.outcome() == SharedFileLock::Outcome::Recording) return std::nullopt;
  // The entry's own claim: another pass (of another process) working on it,
  // a combine or a join reading it, or a sink recording it, holds the name,
  // and the entry is left to it.
  const recordings::OutputClaim entry_claim(entry.raw_path);
  if (entry_claim.outcome() == recordings::OutputClaim::Outcome::Busy) return std::nullopt;
  if (!still_listed({entry})) return std::nullopt;
  handled.insert(entry.raw_path);
  if (finished_interrupted_combine(entry)) return std::nullopt;
  const fs::path raw(entry.raw_path);
  std::error_code ec;
  auto status = fs::symlink_status(raw, ec);
  if (ec || !fs::is_regular_file(status)) {
    out_line("[reconcile] raw file gone, dropping manifest entry: " + shown(entry.raw_path));
    if (entry.combine)
      err_line(fmt::format("[reconcile] the sound files of its combine stay: {}",
                           sound_list(*entry.combine)));
    manifest_remove(entry.raw_path);
    return std::nullopt;
  }
  if (dropped_as_outside(entry)) return std::nullopt;
  // A combine cut off before it journaled its recording is made again with
  // its sound; without all of that sound nothing is delivered, and the
  // capture and its sound files stay, named here.
  if (entry.combine) {
    if (auto missing = missing_sound(*entry.combine); !missing.empty()) {
      std::string list;
      for (const auto& file : missing) list += (list.empty() ? "" : ", ") + file;
      err_line(
          fmt::format("[reconcile] the sound of an interrupted combine is missing ({}); "
                      "keeping {} and its sound files: {}",
                      list, shown(entry.raw_path), sound_list(*entry.combine)));
      return std::nullopt;
    }
  }
  const std::uint64_t size = size_or_zero(raw);
  if (size < kMinSalvageBytes) {
    if (entry.combine) {
      err_line(
          fmt::format("[reconcile] raw too small to salvage ({} bytes), keeping {} and the "
                      "sound files of its combine: {}",
                      size, shown(entry.raw_path), sound_list(*entry.combine)));
      return std::nullopt;
    }
    out_line(fmt::format("[reconcile] raw too small to salvage ({} bytes), cleaning: {}", size,
                         shown(entry.raw_path)));
    manifest_remove(entry.raw_path);
    remove_quietly(raw);
    return std::nullopt;
  }
  out_line(fmt::format("[reconcile] recovering {} recording: {} ({} bytes)",
                       state_display_text(entry.state), shown(entry.raw_path), size));
  auto output = free_output_path("recovered-" + stem_of(entry.raw_path), outputs);
  if (!output) {
    err_line(fmt::format("[reconcile] bad output name for {}: {}", shown(entry.raw_path),
                         output.error().message()));
    return std::nullopt;
  }
  const fs::path& output_path = output->path;
  // The salvage's files are named before they are made, and go unless they
  // are handed on.
  CombineHold hold;
  hold.output = std::move(output->claim);
  std::optional<fs::path> sound;
  Status prepared;
  if (auto record = WriterRecord::begin(output_path); !record) {
    prepared = record.error();
  } else {
    hold.record = std::move(record).value();
    if (entry.combine) {
      auto made = combine_sound(*entry.combine, hold);
      if (made) sound = std::move(made).value();
      if (!made) prepared = made.error();
    }
  }
  if (!prepared) {
    err_line(fmt::format("[reconcile] salvage failed for {}: {}", shown(entry.raw_path),
                         prepared.error().message()));
    return std::nullopt;
  }
  if (auto salvaged = salvage_capture(entry, output_path, sound); !salvaged) {
    err_line(fmt::format("[reconcile] salvage failed for {}: {}", shown(entry.raw_path),
                         salvaged.error().message()));
    return std::nullopt;
  }
  // Unjournaled, the raw capture and its entry stay for a later pass, and
  // the salvage, which nothing names, goes: each pass would leave another.
  if (!hand_on(app, entry, output_path)) {
    remove_quietly(output_path);
    return std::nullopt;
  }
  manifest_remove(entry.raw_path);
  remove_sources(entry);
  if (sound && entry.combine->sound.size() > 1) remove_quietly(*sound);  // the mix
  hold.record.commit();
  return ReconciledRecording{shown(entry.raw_path), text::path_text(output_path),
                             size_or_zero(output_path)};
}

// The join output that `name` is the segment list of, when it is one of a
// rejoin ("rejoined-X.segments.txt" -> "rejoined-X.mp4"). No page can give
// a recording that name.
std::optional<std::string> rejoin_list_of(const std::string& name) {
  const std::string list_suffix = ".segments.txt";
  if (!name.starts_with("rejoined-") || name.size() <= list_suffix.size() ||
      !name.ends_with(list_suffix))
    return std::nullopt;
  return name.substr(0, name.size() - list_suffix.size()) + ".mp4";
}

// Removes what a rejoin of an earlier pass left when it was cut off: the
// segment list it writes first, the part files that list names and the
// output, each unless the manifest or the journal names it. A part's name
// alone proves nothing (a page may name a recording "rejoined-X.part1");
// only a part the list names is the join's own. A join that runs now holds
// the claims of its output, list and parts and is left alone.
void clean_interrupted_rejoins() {
  auto dir = recordings::video_recordings_dir();
  if (!dir) return;
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
    found.push_back(it->path());
  auto remove_unless_pending = [&](const fs::path& path, const char* what) {
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) ||
        names_pending_recording(path, ManifestOwner::No))
      return;
    out_line(fmt::format("[reconcile] removing {} of an interrupted join: {}", what,
                         text::path_text(path)));
    remove_quietly(path);
  };
  for (const auto& list : found) {
    auto of = rejoin_list_of(list.filename().string());
    if (!of) continue;
    const fs::path output = *dir / *of;
    // A running join holds the claims of its output, its list and each of
    // its parts. The list and parts of a long name are cut short and lead
    // to no output name: only a list that names its output leads to it.
    const bool leads_to_output = join_list_path(output) == list;
    recordings::OutputClaim output_claim;
    if (leads_to_output) {
      output_claim = recordings::OutputClaim(output);
      if (!output_claim.held()) continue;
    }
    const recordings::OutputClaim list_claim(list);
    if (!list_claim.held()) continue;
    const auto parts = read_concat_list(list);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string part_suffix = ".part" + std::to_string(i) + ".mp4";
      const bool own_part = leads_to_output
                                ? parts[i] == join_part_path(output, i)
                                : parts[i].parent_path() == *dir &&
                                      parts[i].filename().string().ends_with(part_suffix);
      if (!own_part) continue;
      const recordings::OutputClaim part_claim(parts[i]);
      if (part_claim.held()) remove_unless_pending(parts[i], "a leftover");
    }
    if (leads_to_output) remove_unless_pending(output, "the unfinished output");
    remove_unless_pending(list, "a leftover");
  }
}

}  // namespace

Json reconciled_to_json(const ReconciledRecording& r) {
  Json j = Json::object();
  j["raw_path"] = r.raw_path;
  j["output_path"] = r.output_path;
  j["bytes"] = r.bytes;
  return j;
}

std::string exit_status_text(int code) {
  auto bits = static_cast<std::uint32_t>(code);
  if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
  return fmt::format("exit code: {}", code);
}

Result<FfmpegRun> run_ffmpeg_blocking(const fs::path& ffmpeg,
                                      const std::vector<std::string>& args) {
  auto out = process::run(ffmpeg, args, {process::Stdio::Pipe, process::Stdio::Pipe});
  if (!out) return Err("Failed to run ffmpeg: " + out.error().message());
  return FfmpegRun{out->exit_code, std::move(out->out), std::move(out->err)};
}

std::vector<RecordingEntry> usable_segments(const std::vector<RecordingEntry>& group) {
  std::vector<RecordingEntry> out;
  for (const auto& e : group) {
    std::error_code ec;
    auto status = fs::symlink_status(e.raw_path, ec);
    if (ec || !fs::is_regular_file(status) || !raw_inside_folders(e.raw_path)) continue;
    if (size_or_zero(e.raw_path) >= kMinSalvageBytes) out.push_back(e);
  }
  return out;
}

void rejoin_segment_groups() {
  clean_interrupted_rejoins();
  if (auto dir = recordings::video_recordings_dir()) clean_unfinished_writers(*dir);
  const auto active = active_raw_path();
  std::set<std::string> outputs;
  for (const auto& listed : group_manifest_entries(manifest_snapshot())) {
    if (listed.size() < 2) continue;
    std::vector<RecordingEntry> group;
    for (const auto& e : listed)
      if (!dropped_as_outside(e)) group.push_back(e);
    if (group.size() < 2) continue;
    // Held until the group is dealt with, as in the salvage phase.
    std::vector<SharedFileLock> locks;
    std::vector<recordings::OutputClaim> claims;
    bool recording = false, claimed_elsewhere = false;
    for (const auto& e : group) {
      locks.emplace_back(e.raw_path);
      recording = recording || (active && e.raw_path == *active) ||
                  locks.back().outcome() == SharedFileLock::Outcome::Recording;
      claims.emplace_back(fs::path(e.raw_path));
      claimed_elsewhere =
          claimed_elsewhere || claims.back().outcome() == recordings::OutputClaim::Outcome::Busy;
    }
    if (recording) {
      out_line("[reconcile] segment group is still recording, leaving it alone");
      continue;
    }
    // Another pass works on the group, or has dealt with it meanwhile.
    if (claimed_elsewhere) continue;
    if (!still_listed(group)) continue;
    auto usable = usable_segments(group);
    if (usable.size() < 2) continue;
    auto ffmpeg = locate_ffmpeg();
    if (!ffmpeg) {
      err_line("[reconcile] no ffmpeg, cannot join segments: " + ffmpeg.error().message());
      return;
    }
    auto output = free_output_path("rejoined-" + stem_of(usable.front().raw_path), outputs);
    if (!output) {
      err_line("[reconcile] bad rejoin output name: " + output.error().message());
      continue;
    }
    std::vector<fs::path> segments;
    for (const auto& e : usable) segments.emplace_back(e.raw_path);
    const fs::path& output_path = output->path;
    auto record = record_join_files(output_path, segments.size());
    if (!record) {
      err_line("[reconcile] bad rejoin output name: " + record.error().message());
      continue;
    }
    auto joined = join_segments(*ffmpeg, segments, output_path, output->claim, nullptr);
    if (!joined) {
      QXR_LOG(log::Level::Error, "app_lib::video::recording_sink",
              "segment join failed during recovery; salvaging each segment separately",
              {"error", joined.error().message()});
      // A refused output that names a segment is that segment: keep it.
      if (check_join_paths(segments, output_path)) remove_quietly(output_path);
      continue;
    }
    out_line(fmt::format("[reconcile] rejoined {} segments into {} ({:.2f}s)", usable.size(),
                         text::path_text(output_path), *joined));
    const RecordingEntry entry = joined_recording_entry(usable.front(), output_path);
    // One write puts the joined recording in and its segments out: a crash
    // on either side of it leaves the meeting listed once.
    std::vector<std::string> joined_paths;
    for (const auto& e : group) joined_paths.push_back(e.raw_path);
    if (!manifest_replace(joined_paths, entry)) {
      // Still listed, the segments are the recording: the joined file,
      // listed nowhere, goes, and a later pass joins them again.
      err_line(
          "[reconcile] the manifest could not take the rejoined recording, keeping its "
          "segments: " +
          text::path_text(output_path));
      remove_quietly(output_path);
      continue;
    }
    for (const auto& e : group) remove_quietly(e.raw_path);
    record->commit();
  }
}

std::vector<ReconciledRecording> run_reconcile_pass(const AppHandle& app) {
  auto snapshot = manifest_snapshot();
  if (snapshot.empty()) {
    // Nothing to salvage; what writers cut off by a crash left still goes.
    if (auto dir = recordings::video_recordings_dir()) clean_unfinished_writers(*dir);
    return {};
  }
  if (g_running.exchange(true)) {
    g_follow_up = true;
    out_line("[reconcile] already running; requested a follow-up pass");
    return {};
  }
  // Cleared however the pass ends, so a failure cannot stop every later one.
  struct ClearRunning {
    ~ClearRunning() { g_running = false; }
  } clear_running;
  try {
    rt::run_blocking([] { rejoin_segment_groups(); });
  } catch (...) {
  }
  snapshot = manifest_snapshot();
  std::vector<ReconciledRecording> results;
  std::set<std::string> handled;
  std::set<std::string> outputs;
  for (;;) {
    const auto active = active_raw_path();
    for (const auto& entry : snapshot)
      if (auto r = salvage_entry(app, entry, active, handled, outputs))
        results.push_back(std::move(*r));
    if (!g_follow_up.exchange(false)) break;
    snapshot = manifest_snapshot();
    if (snapshot.empty()) break;
    out_line("[reconcile] follow-up pass over a fresh manifest snapshot");
  }
  out_line(fmt::format("[reconcile] recovered {} recording(s)", results.size()));
  return results;
}

Result<Json> reconcile_recordings(Call& call) {
  Json out = Json::array();
  for (const auto& r : run_reconcile_pass(call.app)) out.push_back(reconciled_to_json(r));
  return out;
}

void register_recovery_commands(Dispatcher& dispatcher) {
  dispatcher.handle("reconcile_recordings", reconcile_recordings);
}

}  // namespace qxr::video
