#include "video/combine_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "recordings/paths.h"
#include "services/upload_journal.h"
#include "telemetry/console.h"
#include "video/ffmpeg.h"
#include "video/manifest.h"
#include "video/media_recorder.h"
#include "video/output_claim.h"

namespace qxr::video {

using recordings::ensure_video_recordings_dir;
using recordings::validate_recording_input;
using telemetry::out_line;

namespace {

namespace fs = std::filesystem;

constexpr double kTruncationMarginSecs = 5.0;

bool names_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Deletes the file `path` names, printing the outcome with `what` ("audio
// file", "raw capture") and the text as received.
void delete_input(const std::string& path, const char* done, const char* what) {
  std::error_code ec;
  if (fs::remove(recordings::path_from_text(path), ec)) {
    out_line(fmt::format("✓ {}: {}", done, path));
  } else {
    out_line(fmt::format("Warning: Failed to delete {} {}: {}", what, path,
                         text::os_error_text(ec ? ec.value() : ENOENT)));
  }
}

// A usable dual input: given, not empty and accepted as a recording input.
std::optional<fs::path> usable_input(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto checked = validate_recording_input(*text);
  if (!checked) return std::nullopt;
  return std::move(checked).value();
}

}  // namespace

std::string mix_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &utc);
  return buf;
}

std::optional<CombineIntent> combine_intent_of(const CombineUploadRequest& r) {
  auto output = recordings::recording_output_path(r.output_filename, "mp4");
  if (!output) return std::nullopt;  // the combine refuses the name
  auto video = validate_recording_input(r.video_path);
  auto audio = validate_recording_input(r.audio_path);
  CombineIntent intent;
  intent.output = output->native();
  for (const auto& file : r.sound_files) intent.sound.push_back(file.native());
  if (r.sound_files.empty() && audio && (!video || *audio != *video))
    intent.sound.push_back(audio->native());
  if (intent.sound.empty()) return std::nullopt;  // the capture's own sound: a salvage keeps it
  return intent;
}

Json combine_upload_result_json(const CombineUploadResult& result) {
  Json j = Json::object();
  j["localFilePath"] = result.local_file_path;
  j["isSummarizing"] = result.is_summarizing;
  return j;
}

bool is_truncated(double video_seconds, double audio_seconds, double expected_audio_only_seconds) {
  double expected = expected_audio_only_seconds > 0 ? expected_audio_only_seconds : 0;
  return audio_seconds - video_seconds - expected > kTruncationMarginSecs;
}

void check_recording_integrity(const fs::path& ffmpeg, const fs::path& combined,
                               const AppHandle& app, double expected) {
  auto video = probe_stream_duration(ffmpeg, combined, "0:v:0");
  auto audio = probe_stream_duration(ffmpeg, combined, "0:a:0");
  if (!video || !audio) {
    out_line("RECORDING_INTEGRITY: skipped (no video/audio stream pair to compare)");
    return;
  }
  bool truncated = is_truncated(*video, *audio, expected);
  out_line(fmt::format(
      "RECORDING_INTEGRITY: video={:.2f}s audio={:.2f}s expected_audio_only={:.2f}s truncated={}",
      *video, *audio, expected, truncated));
  Json payload = Json::object();
  payload["truncated"] = truncated;
  payload["videoSeconds"] = *video;
  payload["audioSeconds"] = *audio;
  payload["expectedAudioOnlySeconds"] = expected;
  (void)app.emit("recording-integrity", payload);
}

Result<CombineUploadResult> combine_and_upload(const AppHandle& app, const Session& session,
                                               const CombineUploadRequest& r, CombineHold& hold) {
  out_line("🎬 Combining audio and video files (background upload):");
  out_line("  Video: " + r.video_path);
  out_line("  Audio: " + r.audio_path);
  out_line("  Output: " + r.output_filename);
  {
    std::error_code ve, ae;
    auto video_size = fs::file_size(recordings::path_from_text(r.video_path), ve);
    auto audio_size = fs::file_size(recordings::path_from_text(r.audio_path), ae);
    if (!ve && !ae) {
      out_line(
          fmt::format("Input sizes - video: {} bytes, audio: {} bytes", video_size, audio_size));
    } else {
      out_line("Could not read input file sizes before combine");
    }
  }

  // Entered in the capture's entry once the combine holds its names, before
  // it writes anything: recovery after an interruption makes the recording
  // with this sound, never without it.
  hold.intent = combine_intent_of(r);
  CombineRequest combine{r.video_path, r.audio_path, r.output_filename, r.duration, r.copy_codecs};
  QXR_TRY(std::string combined, combine_recording_files(app, combine, hold));
  out_line("✓ Combined file created: " + combined);

  if (auto ffmpeg = locate_ffmpeg())
    check_recording_integrity(*ffmpeg, combined, app, r.expected_audio_only_seconds.value_or(0));

  const bool summary_wanted = r.summarize_url && !text::trim_unicode(*r.summarize_url).empty();

  // The journal entry is written before any input is deleted: a crash in
  // between leaves the inputs in place or the MP4 journaled, never neither.
  // From the entry's first moment to its tasks' start the recording counts
  // as being delivered here, so a retry pass in between leaves it alone.
  DeliveryInFlight starting(combined);
  services::PendingUpload entry;
  entry.mp4_path = combined;
  entry.output_filename = r.output_filename;
  entry.storage_api_base_url = r.storage_url;
  entry.summarize_api_base_url = r.summarize_url;
  entry.summary_required = summary_wanted;
  entry.created_at = time::format_rfc3339(services::journal_now());
  if (auto file = services::identity_of(combined)) entry.mp4_device = file->device;
  if (auto journaled = services::journal_upsert(entry); !journaled) {
    // Inputs and manifest entry stay, so the next start's recovery can still
    // deliver the recording.
    report_not_journaled(app, combined, "live", journaled.error());
    return CombineUploadResult{combined, false, false};
  }

  const fs::path video = recordings::path_from_text(r.video_path);
  const fs::path audio = recordings::path_from_text(r.audio_path);
  if (names_existing_file(audio) && audio != video)
    delete_input(r.audio_path, "Cleaned up audio file", "audio file");
  if (names_existing_file(video) && video != recordings::path_from_text(combined))
    delete_input(r.video_path, "Cleaned up raw capture", "raw capture");
  manifest_remove(video.native());

  spawn_storage_upload({app, combined, r.storage_url, r.output_filename, "live", session});
  if (summary_wanted)
    spawn_summarize_upload({app, combined, *r.summarize_url, "", "live", session});
  out_line("✓ Returning combined file path immediately (upload in background)");
  return CombineUploadResult{combined, summary_wanted};
}

std::vector<std::string> build_amix_args(const std::string& mic, const std::string& loopback,
                                         const std::string& output) {
  return {"-i",
          mic,
          "-i",
          loopback,
          "-filter_complex",
          "[0:a][1:a]amix=inputs=2:normalize=1[a]",
          "-map",
          "[a]",
          "-c:a",
          "pcm_s16le",
          "-y",
          output};
}

std::vector<fs::path> dual_audio_cleanup_list(const std::optional<fs::path>& mic,
                                              const std::optional<fs::path>& loopback,
                                              const fs::path& chosen) {
  std::vector<fs::path> out;
  if (mic) out.push_back(*mic);
  if (loopback) out.push_back(*loopback);
  bool listed = false;
  for (const auto& p : out) listed = listed || p == chosen;
  if (!listed) out.push_back(chosen);
  return out;
}

Result<fs::path> reserve_mix_file(const fs::path& dir, const std::string& stamp,
                                  CombineHold* hold) {
  for (int n = 0;; ++n) {
    std::string name =
        n == 0 ? fmt::format("mixed-{}.wav", stamp) : fmt::format("mixed-{}-{}.wav", stamp, n);
    fs::path path = dir / name;
    if (hold) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) continue;
      if (!hold->inputs.claim(path)) continue;  // another writer's
      QXR_TRY_STATUS(hold->record.add(path));
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return Err(text::os_error_text(errno));
  }
}

Result<Json> combine_audio_video_and_upload(Call& call) {
  Args args(call);
  CombineUploadRequest r;
  QXR_TRY(r.video_path, args.req<std::string>("videoPath"));
  QXR_TRY(r.audio_path, args.req<std::string>("audioPath"));
  QXR_TRY(r.output_filename, args.req<std::string>("outputFilename"));
  QXR_TRY(r.storage_url, args.req<std::string>("storageApiBaseUrl"));
  QXR_TRY(r.summarize_url, args.opt<std::string>("summarizeApiBaseUrl"));
  QXR_TRY(r.duration, args.opt<double>("durationSeconds"));
  QXR_TRY(auto copy, args.opt<bool>("copyCodecs"));
  r.copy_codecs = copy.value_or(false);
  QXR_TRY(r.expected_audio_only_seconds, args.opt<double>("expectedAudioOnlySeconds"));
  QXR_TRY(Session session, session_of(call));
  CombineHold hold;
  QXR_TRY(auto result, combine_and_upload(call.app, session, r, hold));
  hold.record.commit();
  return combine_upload_result_json(result);
}

Result<Json> combine_dual_audio_video_and_upload(Call& call) {
  Args args(call);
  CombineUploadRequest r;
  QXR_TRY(r.video_path, args.req<std::string>("videoPath"));
  QXR_TRY(auto mic_text, args.opt<std::string>("micPath"));
  QXR_TRY(auto loopback_text, args.opt<std::string>("loopbackPath"));
  QXR_TRY(auto fallback, args.opt<std::string>("fallbackAudioPath"));
  QXR_TRY(r.output_filename, args.req<std::string>("outputFilename"));
  QXR_TRY(r.storage_url, args.req<std::string>("storageApiBaseUrl"));
  QXR_TRY(r.summarize_url, args.opt<std::string>("summarizeApiBaseUrl"));
  QXR_TRY(r.duration, args.opt<double>("durationSeconds"));
  QXR_TRY(Session session, session_of(call));

  auto mic = usable_input(mic_text);
  auto loopback = usable_input(loopback_text);
  auto dir = ensure_video_recordings_dir();
  if (!dir) {
    std::string reason = dir.error().message();
    const std::string prefix = "Failed to create recordings directory: ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return Err(prefix + reason);
  }

  // Claimed before the mix, so a second combine onto the name is refused
  // before it spends a mix. The inputs are held until they are removed.
  QXR_TRY(fs::path output, recordings::recording_output_path(r.output_filename, "mp4"));
  CombineHold hold;
  QXR_TRY(hold.output, claim_recording_output(output));
  QXR_TRY_STATUS(recordings::check_output_file(output));
  for (const auto& input : {mic, loopback})
    if (input) QXR_TRY_STATUS(hold.inputs.claim(*input));

  fs::path chosen;
  if (mic && loopback) {
    r.sound_files = {*mic, *loopback};
  } else if (loopback) {
    chosen = *loopback;
  } else if (mic) {
    chosen = *mic;
  } else if (fallback) {
    chosen = *fallback;
  } else {
    return Err("No audio files available to combine with video");
  }
  // No salvage takes the capture while its sound is being mixed, and the
  // combine is entered in its entry before the mix: a crash during it
  // leaves the capture with the files whose sound its recording carries.
  r.audio_path = text::path_text(chosen);
  if (auto video = validate_recording_input(r.video_path)) {
    QXR_TRY_STATUS(hold.inputs.claim(*video));
    if (auto intent = combine_intent_of(r)) manifest_record_combine(*video, *intent);
  }
  QXR_TRY(hold.record, WriterRecord::begin(output));

  if (mic && loopback) {
    auto ffmpeg = locate_ffmpeg();
    if (!ffmpeg) return Err("Failed to get FFmpeg path: " + ffmpeg.error().message());
    // Created exclusively, so two mixes in the same second never share a file.
    auto mix = reserve_mix_file(*dir, mix_stamp(), &hold);
    if (!mix) return Err("FFmpeg audio mix failed: " + mix.error().message());
    auto mixed = run_ffmpeg_with_progress(
        *ffmpeg, build_amix_args(mic->string(), loopback->string(), mix->string()), call.app,
        "audio", r.duration);
    if (!mixed) return Err("FFmpeg audio mix failed: " + mixed.error().message());
    chosen = *mix;
    r.audio_path = text::path_text(chosen);
  }

  QXR_TRY(auto result, combine_and_upload(call.app, session, r, hold));
  std::error_code ec;
  if (result.journaled) {
    for (const auto& leftover : dual_audio_cleanup_list(mic, loopback, chosen))
      if (names_existing_file(leftover)) fs::remove(leftover, ec);
  } else if (mic && loopback) {
    // The inputs stay for a later combine, which mixes again; the mix,
    // which nothing names, goes.
    fs::remove(chosen, ec);
  }
  hold.record.commit();
  return combine_upload_result_json(result);
}

}  // namespace qxr::video
