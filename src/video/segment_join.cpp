#include "video/segment_join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "recordings/file_names.h"
#include "recordings/paths.h"
#include "telemetry/console.h"
#include "telemetry/log.h"
#include "video/ffmpeg.h"
#include "video/file_io.h"
#include "video/manifest.h"
#include "video/output_claim.h"
#include "video/playable.h"

namespace qxr::video {

using recordings::check_output_file;
using recordings::check_output_not_input;
using recordings::ensure_recordings_dir_for;
using recordings::recording_output_path;
using recordings::validate_recording_inputs;
using telemetry::out_line;

namespace {

namespace fs = std::filesystem;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// The tolerances of every writer's proof (video/playable.h): what the seams
// of a concatenation may shift or drop of picture and sound is a frame or
// an audio packet on either side, well under a quarter second per part. The
// joined file's picture and sound may fall short of the parts' by that
// much, and never by more than the absolute tolerance.
constexpr double kAbsoluteTolerance = kAbsoluteToleranceSecs;
constexpr double kSeamTolerance = kSeamToleranceSecs;
// FFmpeg's text for damaged input; the concatenation may stop at it and
// still exit 0.
constexpr std::string_view kInvalidData = "Invalid data found when processing input";
// The sound of a re-encoded part and of the generated silence, as FFmpeg's
// banner names it.
constexpr std::string_view kJoinAudioFormat = "aac 48000 Hz stereo";

// The codecs that FFmpeg's MP4 muxer takes by stream copy (without
// "-strict"); a part of any other codec is re-encoded.
bool mp4_carries_video(std::string_view codec) {
  return codec == "h264" || codec == "hevc" || codec == "vp9" || codec == "av1" || codec == "mpeg4";
}
bool mp4_carries_sound(std::string_view format) {
  const std::string_view codec = format.substr(0, format.find(' '));
  return codec == "aac" || codec == "opus" || codec == "mp3" || codec == "ac3" || codec == "vorbis";
}

void join_ping(const AppHandle* app) {
  if (app == nullptr) return;
  (void)app->emit("combine-progress", progress_to_json({"join", std::nullopt, 0}));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void remove_parts(const fs::path& output, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) remove_quietly(join_part_path(output, i));
}

// Creates or empties `path` and writes all of `text`; the error text on
// failure (what was written stays). Only a regular file is emptied, and the
// open neither follows a link nor waits on a FIFO.
std::optional<std::string> write_whole_file(const fs::path& path, std::string_view text) {
  auto opened = open_recording_for_write(path, O_CREAT, "");
  if (!opened) return opened.error().message();
  const int fd = *opened;
  std::optional<std::string> e;
  if (::ftruncate(fd, 0) != 0) e = text::os_error_text(errno);
  if (!e) e = write_all(fd, text.data(), text.size());
  if (::close(fd) != 0 && !e) e = text::os_error_text(errno);
  return e;
}

std::string sizes_text(const std::vector<SegmentProbe>& probes) {
  std::string out = "[";
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& size = probes[i].size;
    out += size ? fmt::format("Some(({}, {}))", size->first, size->second) : "None";
  }
  return out + "]";
}

}  // namespace

Status run_ffmpeg_plain(const fs::path& ffmpeg, const std::vector<std::string>& args) {
  auto out = process::run(ffmpeg, args, {process::Stdio::Null, process::Stdio::Pipe});
  if (!out) return Err("Failed to execute FFmpeg: " + out.error().message());
  if (out->exit_code != 0) return Err(std::string(text::trim_unicode(text::lossy_utf8(out->err))));
  return {};
}

Json concat_result_to_json(const ConcatSegmentsResult& result) {
  Json j = Json::object();
  j["path"] = result.path;
  j["audioOnlySeconds"] = result.audio_only_seconds;
  return j;
}

SegmentProbe probe_segment(const fs::path& ffmpeg, const fs::path& segment, const AppHandle* app) {
  join_ping(app);
  SegmentProbe probe;
  auto formats = probe_stream_formats(ffmpeg, segment);
  probe.size = formats.size;
  probe.video_codec = formats.video_codec;
  probe.audio_format = formats.audio_format;
  probe.video_timing = formats.video_timing;
  probe.video_seconds = probe_stream_duration(ffmpeg, segment, "0:v:0").value_or(0);
  probe.has_audio = probe_stream_duration(ffmpeg, segment, "0:a:0").has_value();
  return probe;
}

double measure_audio_only_seconds(const fs::path& ffmpeg, const std::vector<fs::path>& paths,
                                  const AppHandle* app) {
  double total = 0;
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    join_ping(app);
    auto v = probe_stream_duration(ffmpeg, paths[i], "0:v:0");
    auto a = probe_stream_duration(ffmpeg, paths[i], "0:a:0");
    if (v && a) total += std::max(*a - *v, 0.0);
  }
  return total;
}

std::string concat_list_line(const fs::path& path) {
  std::string quoted;
  for (char c : path.native()) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return "file '" + quoted + "'\n";
}

std::string build_concat_list(const std::vector<fs::path>& parts) {
  std::string out;
  for (const auto& p : parts) out += concat_list_line(p);
  return out;
}

std::vector<fs::path> read_concat_list(const fs::path& list) {
  std::vector<fs::path> parts;
  const std::string text = read_regular_file(list).value_or("");
  for (auto line : text::split_lines(text)) {
    if (!line.starts_with("file '") || !line.ends_with("'")) return {};
    std::string_view quoted = line.substr(6, line.size() - 7);
    std::string path;
    for (std::size_t at = 0; at < quoted.size();) {
      if (quoted.substr(at).starts_with("'\\''")) {
        path += '\'';
        at += 4;
      } else {
        path += quoted[at++];
      }
    }
    // FFmpeg reads a relative name from the list's folder.
    parts.push_back(list.parent_path() / fs::path(path));
  }
  return parts;
}

fs::path join_part_path(const fs::path& output, std::size_t index) {
  return output.parent_path() /
         recordings::bounded_file_name(output.stem().string(),
                                       ".part" + std::to_string(index) + ".mp4");
}

fs::path join_list_path(const fs::path& output) {
  return output.parent_path() /
         recordings::bounded_file_name(output.stem().string(), ".segments.txt");
}

std::vector<std::string> join_part_args(const fs::path& segment, const fs::path& part,
                                        const JoinPartPlan& plan) {
  std::vector<std::string> args = {"-v", "error", "-i", segment.native()};
  if (plan.silence) args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
  args.insert(args.end(), {"-map", "0:v:0?"});
  if (plan.silence) {
    args.insert(args.end(), {"-map", "1:a", "-shortest"});
  } else {
    args.insert(args.end(), {"-map", "0:a:0?"});
  }
  if (plan.reencode) {
    auto [w, h] = plan.reference;
    args.insert(args.end(),
                {"-vf",
                 fmt::format("scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/"
                             "2:(oh-ih)/2:black,setsar=1",
                             w, h, w, h),
                 "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"});
  } else {
    args.insert(args.end(), {"-c:v", "copy"});
  }
  if (plan.silence) {
    args.insert(args.end(), {"-c:a", "aac"});
  } else if (plan.reencode_audio) {
    args.insert(args.end(), {"-c:a", "aac", "-ar", "48000", "-ac", "2"});
  } else {
    args.insert(args.end(), {"-c:a", "copy"});
  }
  if (!plan.all_reference_size || plan.retime)
    args.insert(args.end(), {"-video_track_timescale", "30000"});
  args.insert(args.end(), {"-y", part.native()});
  return args;
}

std::vector<JoinPartPlan> plan_join_parts(const std::vector<SegmentProbe>& probes) {
  std::vector<JoinPartPlan> plans;
  if (probes.empty()) return plans;
  // The reference: the size of the longest segment, the later one on a tie.
  std::size_t longest = 0;
  for (std::size_t i = 0; i < probes.size(); ++i)
    if (probes[i].video_seconds >= probes[longest].video_seconds) longest = i;
  const Size reference = probes[longest].size.value_or(Size{0, 0});
  bool all_reference = true, one_codec = true, one_timing = true, any_audio = false,
       any_silent = false, any_uncarried_sound = false;
  std::optional<std::string> sound_format;
  bool one_sound_format = true;
  for (const auto& p : probes) {
    all_reference = all_reference && p.size == reference;
    one_codec = one_codec && p.video_codec == probes.front().video_codec;
    one_timing = one_timing && p.video_timing == probes.front().video_timing;
    any_audio = any_audio || p.has_audio;
    any_silent = any_silent || !p.has_audio;
    if (!p.has_audio) continue;
    any_uncarried_sound = any_uncarried_sound || !mp4_carries_sound(p.audio_format);
    if (!sound_format) sound_format = p.audio_format;
    one_sound_format = one_sound_format && p.audio_format == *sound_format;
  }
  for (const auto& p : probes) {
    JoinPartPlan plan;
    plan.reencode = p.size != reference || !mp4_carries_video(p.video_codec);
    plans.push_back(plan);
  }
  const bool reencode_some =
      !all_reference || !one_codec ||
      std::any_of(plans.begin(), plans.end(), [](const JoinPartPlan& p) { return p.reencode; });
  const bool common_sound = any_audio && (any_silent || !one_sound_format || any_uncarried_sound);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const SegmentProbe& p = probes[i];
    JoinPartPlan& plan = plans[i];
    plan.reencode = plan.reencode || (reencode_some && p.video_codec != "h264");
    plan.silence = any_audio && !p.has_audio;
    plan.reencode_audio = common_sound && p.has_audio && p.audio_format != kJoinAudioFormat;
    plan.all_reference_size = all_reference;
    plan.reference = reference;
    plan.retime = reencode_some || !one_timing;
  }
  return plans;
}

Status check_join_paths(const std::vector<fs::path>& segments, const fs::path& output) {
  std::vector<fs::path> written = {output, join_list_path(output)};
  for (std::size_t i = 0; i < segments.size(); ++i) written.push_back(join_part_path(output, i));
  for (const auto& path : written)
    QXR_TRY_STATUS(check_output_not_input(
        path, segments, "Output path collides with a segment or a temporary file: {}"));
  for (const auto& path : written) QXR_TRY_STATUS(check_output_file(path));
  return {};
}

Result<double> prove_join(const fs::path& ffmpeg, const std::vector<fs::path>& parts,
                          const fs::path& output, bool stopped_on_invalid_data,
                          const AppHandle* app) {
  const double shortfall_allowed =
      std::min(kAbsoluteTolerance, kSeamTolerance * static_cast<double>(parts.size()));
  // The parts by their packets: the picture they hold (S), their sound and
  // where each begins in the joined file (a seam).
  std::vector<PacketListing> listed;
  double s = 0, parts_sound = 0, offset = 0;
  std::uint64_t parts_frames = 0;
  std::vector<double> seams;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    join_ping(app);
    PacketListing part = probe_packets(ffmpeg, parts[i]).value_or(PacketListing{});
    const double video_end = part.video ? part.video->end : 0;
    const double audio_end = part.audio ? part.audio->end : 0;
    if (part.video) {
      s += video_end;
      parts_frames += part.video->count;
    }
    if (part.audio) parts_sound += part.audio->held;
    if (i > 0) seams.push_back(offset);
    // The concatenation places each part after the length of the one before.
    offset += part.container_seconds.value_or(std::max(video_end, audio_end));
    listed.push_back(std::move(part));
  }
  join_ping(app);
  // The joined file by its packets and a decode of its end and its seams;
  // packets that only the container counts (a part of another codec under
  // the first part's headers, data the concatenation read as zeros) are no
  // video or sound from where they begin.
  const OutputMeasure measured = measure_output(ffmpeg, output, seams);
  const PacketListing& joined = measured.packets;
  const double joined_sound = joined.audio ? joined.audio->held : 0;
  if (stopped_on_invalid_data) {
    const std::uint64_t joined_frames = joined.video ? joined.video->count : 0;
    if (joined_frames < parts_frames || joined_sound + shortfall_allowed < parts_sound)
      return Err(fmt::format(
          "Segment join stopped on invalid data: {} of {} video frames and {:.2f}s of {:.2f}s of "
          "sound decode — refusing it",
          joined_frames, parts_frames, joined_sound, parts_sound));
  }
  double j = joined.video ? joined.video->end : 0;
  if (auto short_video = video_shortfall(measured)) j = std::min(j, short_video->at);
  if (s > 0 && s > j + shortfall_allowed)
    return Err(fmt::format(
        "Segment join produced {:.2f}s of video from {:.2f}s of segments — refusing it", j, s));
  // The sound the joined file holds, against what decodes of it: a part's
  // sound that ends before its picture, or stops for a while, holds nothing
  // in between.
  if (auto short_sound = audio_shortfall(measured)) {
    double decodable = 0;
    for (const auto& [time, held] : joined.audio->packets)
      if (time < short_sound->at) decodable += std::min(held, short_sound->at - time);
    return Err(fmt::format(
        "Segment join produced {:.2f}s of decodable sound from {:.2f}s of sound — refusing it",
        decodable, joined_sound));
  }
  // The sound past the picture in every part but the last.
  double g = 0;
  for (std::size_t i = 0; i + 1 < listed.size(); ++i) {
    join_ping(app);
    if (listed[i].video && listed[i].audio)
      g += std::max(listed[i].audio->end - listed[i].video->end, 0.0);
  }
  if (s > 0) {
    const double m = s + g;
    if (j > m + std::max(kRelativeTolerance * m, kAbsoluteTolerance))
      return Err(fmt::format(
          "Segment join produced {:.2f}s of video from {:.2f}s of segments plus {:.2f}s of "
          "dead-capture gaps — refusing it",
          j, s, g));
  }
  if (parts_sound > joined_sound + shortfall_allowed)
    return Err(
        fmt::format("Segment join produced {:.2f}s of sound from {:.2f}s of segments — refusing it",
                    joined_sound, parts_sound));
  // The proof every writer gives before its inputs go: the joined file
  // opens, its data reaches its index's end, it holds the parts' picture
  // (and the gaps of sound without one), and its end and seams decode. Its
  // sound was measured above, by what the parts hold.
  ExpectedStreams expected;
  if (s > 0) expected.video = ExpectedSeconds{s, s + g};
  expected.seams = parts.size();
  if (auto plays = check_output_plays(measured, expected); !plays)
    return Err("Segment join does not play: " + plays.error().message());
  return j;
}

Result<double> join_segments(const fs::path& ffmpeg, const std::vector<fs::path>& segments,
                             const fs::path& output, const recordings::OutputClaim& output_claim,
                             const AppHandle* app) {
  if (!output_claim.held() || output_claim.output() != output)
    return Err("Output path is being written by another task: " + text::path_text(output));
  QXR_TRY_STATUS(check_join_paths(segments, output));
  // The part and list files are this join's own for as long as it runs.
  std::vector<recordings::OutputClaim> temporary_claims;
  temporary_claims.reserve(segments.size() + 1);
  for (std::size_t i = 0; i <= segments.size(); ++i) {
    const fs::path temporary =
        i == segments.size() ? join_list_path(output) : join_part_path(output, i);
    QXR_TRY(auto claim, recordings::claim_output(temporary));
    temporary_claims.push_back(std::move(claim));
  }
  std::vector<SegmentProbe> probes;
  probes.reserve(segments.size());
  for (const auto& s : segments) probes.push_back(probe_segment(ffmpeg, s, app));
  for (const auto& p : probes)
    if (!p.size)
      return Err(
          fmt::format("a segment's video size could not be measured ({}) — refusing the join",
                      sizes_text(probes)));
  if (segments.empty()) return Err("no segments to join");

  const std::vector<JoinPartPlan> plans = plan_join_parts(probes);
  std::vector<fs::path> parts;
  for (std::size_t i = 0; i < segments.size(); ++i) parts.push_back(join_part_path(output, i));
  // The list is written before the parts: left behind by a crash, it names
  // every part file this join may have made, and a later clean-up removes
  // only the files it names (a page can give a recording a part's name,
  // never a list's).
  const fs::path list = join_list_path(output);
  if (auto e = write_whole_file(list, build_concat_list(parts)))
    return Err("Failed to write the segment list: " + *e);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const JoinPartPlan& plan = plans[i];
    if (!plan.reencode) join_ping(app);
    const fs::path& part = parts[i];
    auto args = join_part_args(segments[i], part, plan);
    Status ran;
    if (plan.reencode && app != nullptr) {
      std::optional<double> expected;
      if (probes[i].video_seconds > 0) expected = probes[i].video_seconds;
      ran = run_ffmpeg_with_progress(ffmpeg, args, *app, "video", expected);
    } else {
      ran = run_ffmpeg_plain(ffmpeg, args);
    }
    const std::string segment_text = text::path_text(segments[i]);
    if (!ran) {
      remove_parts(output, segments.size());
      remove_quietly(list);
      return Err(fmt::format("Could not finalize segment {} before joining: {}", segment_text,
                             ran.error().message()));
    }
    std::error_code ec;
    if (!fs::exists(part, ec)) {
      remove_parts(output, segments.size());
      remove_quietly(list);
      return Err(fmt::format("Could not finalize segment {} before joining: no output written",
                             segment_text));
    }
  }

  join_ping(app);

  auto discard_all = [&] {
    remove_quietly(list);
    remove_parts(output, segments.size());
    remove_quietly(output);
  };
  auto concat = process::run(ffmpeg,
                             {"-v", "error", "-f", "concat", "-safe", "0", "-i", list.native(),
                              "-c", "copy", "-movflags", "+faststart", "-y", output.native()},
                             {process::Stdio::Null, process::Stdio::Pipe});
  if (!concat) {
    remove_quietly(list);
    return Err("Failed to execute FFmpeg: " + concat.error().message());
  }
  if (concat->exit_code != 0) {
    discard_all();
    return Err("Segment join failed: " +
               std::string(text::trim_unicode(text::lossy_utf8(concat->err))));
  }

  const bool stopped_on_invalid_data =
      text::lossy_utf8(concat->err).find(kInvalidData) != std::string::npos;
  auto proven = prove_join(ffmpeg, parts, output, stopped_on_invalid_data, app);
  if (!proven) {
    discard_all();
    return proven.error();
  }
  const double j = *proven;
  // On the disk before the caller removes a segment.
  if (auto unsynced = sync_to_disk(output)) {
    discard_all();
    return Err("Segment join could not be flushed to disk: " + *unsynced);
  }
  remove_quietly(list);
  remove_parts(output, segments.size());
  return j;
}

Result<WriterRecord> record_join_files(const fs::path& output, std::size_t segments) {
  QXR_TRY(WriterRecord record, WriterRecord::begin(output));
  QXR_TRY_STATUS(record.add(join_list_path(output)));
  for (std::size_t i = 0; i < segments; ++i) QXR_TRY_STATUS(record.add(join_part_path(output, i)));
  return record;
}

RecordingEntry joined_recording_entry(const RecordingEntry& first_segment, const fs::path& output) {
  RecordingEntry joined;
  joined.raw_path = output.native();
  joined.mime = "video/mp4";
  joined.state = RecordingState::Captured;
  joined.storage_api_base_url = first_segment.storage_api_base_url;
  joined.summarize_api_base_url = first_segment.summarize_api_base_url;
  joined.started_at = first_segment.started_at;
  std::error_code ec;
  joined.bytes = fs::file_size(output, ec);
  if (ec) joined.bytes = 0;
  joined.updated_at = time::format_rfc3339(time::now());
  return joined;
}

Status list_joined_recording(const std::vector<fs::path>& segments, const fs::path& output) {
  auto names_file = [](const std::string& raw_path, const fs::path& file) {
    std::error_code ec;
    return raw_path == file.native() || (fs::equivalent(fs::path(raw_path), file, ec) && !ec);
  };
  const auto snapshot = manifest_snapshot();
  std::vector<std::string> removed;
  const RecordingEntry* first = nullptr;  // the meeting's first listed segment
  for (const auto& segment : segments)
    for (const auto& entry : snapshot)
      if (names_file(entry.raw_path, segment)) {
        removed.push_back(entry.raw_path);
        if (first == nullptr) first = &entry;
      }
  if (first == nullptr) return {};
  const RecordingEntry joined = joined_recording_entry(*first, output);
  if (!manifest_replace(removed, joined))
    return Err(
        "Segment join could not be entered in the recording manifest; the segments are kept: " +
        text::path_text(output));
  return {};
}

Result<Json> concat_recording_segments(Call& call) {
  Args args(call);
  QXR_TRY(auto segment_texts, args.req<std::vector<std::string>>("segmentPaths"));
  QXR_TRY(auto output_name, args.req<std::string>("outputFilename"));
  if (segment_texts.size() < 2) return Err("concat needs at least two segments");
  auto ffmpeg = locate_ffmpeg();
  if (!ffmpeg) return Err("Failed to get FFmpeg path: " + ffmpeg.error().message());
  QXR_TRY_STATUS(ensure_recordings_dir_for("Failed to create recordings directory: "));
  QXR_TRY(auto segments, validate_recording_inputs(segment_texts));
  // Held to the end: no rejoin or salvage of a segment runs meanwhile.
  InputClaims inputs;
  for (const auto& s : segments) QXR_TRY_STATUS(inputs.claim(s));
  QXR_TRY(fs::path output, recording_output_path(output_name, "mp4"));
  QXR_TRY_STATUS(check_join_paths(segments, output));
  // Another join onto the name (a page retry) is refused while this one
  // runs, before it writes anything: its refusal removes nothing of this one.
  QXR_TRY(recordings::OutputClaim claim, claim_recording_output(output));
  QXR_TRY(WriterRecord record, record_join_files(output, segments.size()));

  const AppHandle* app = &call.app;
  const double audio_only = measure_audio_only_seconds(*ffmpeg, segments, app);
  auto joined = join_segments(*ffmpeg, segments, output, claim, app);
  if (!joined) {
    QXR_LOG(log::Level::Error, "app_lib::video::media_recorder",
            "segment join refused; the meeting stays split across separate recordings",
            {"segments", segments.size()}, {"error", joined.error().message()});
    return joined.error();
  }
  // The manifest lists the joined file in place of its segments before they
  // go: a crash after this point leaves the meeting listed once.
  if (auto listed = list_joined_recording(segments, output); !listed) {
    remove_quietly(output);
    return listed.error();
  }
  // Handed on before the first segment goes.
  record.commit();
  for (const auto& s : segments) {
    std::error_code ec;
    fs::remove(s, ec);
    if (ec)
      out_line(fmt::format("Warning: failed to delete joined segment {}: {}", text::path_text(s),
                           text::os_error_text(ec.value())));
  }
  const std::string output_text = text::path_text(output);
  out_line(fmt::format("SEGMENTS_JOINED: {} segments -> {} ({:.2f}s of video, {:.2f}s audio-only)",
                       segments.size(), output_text, *joined, audio_only));
  return concat_result_to_json({output_text, audio_only});
}

}  // namespace qxr::video
