#include "video/media_recorder.h"

#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "recordings/paths.h"
#include "telemetry/console.h"
#include "video/ffmpeg.h"
#include "video/file_io.h"
#include "video/output_claim.h"
#include "video/playable.h"

namespace qxr::video {

using recordings::check_output_file;
using recordings::check_output_not_input;
using recordings::ensure_recordings_dir_for;
using recordings::recording_output_path;
using recordings::validate_recording_input;
using telemetry::debug_list;
using telemetry::out_line;

namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The size of a file that exists, or none.
std::optional<std::uintmax_t> size_of(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

void emit_encoder_telemetry(const AppHandle& app, const std::string& encoder, bool fallback) {
  out_line(fmt::format("ENCODER_TELEMETRY: encoder={} fallback={}", encoder, fallback));
  Json payload = Json::object();
  payload["encoder"] = encoder;
  payload["fallback"] = fallback;
  (void)app.emit("encoder-telemetry", payload);
}

Result<std::string> combine_recording_files(const AppHandle& app, const CombineRequest& r) {
  CombineHold hold;
  auto combined = combine_recording_files(app, r, hold);
  // Answered, the file is the page's.
  if (combined) hold.record.commit();
  return combined;
}

Result<std::string> combine_recording_files(const AppHandle& app, const CombineRequest& r,
                                            CombineHold& hold) {
  out_line("Combining audio and video files:");
  out_line("  Video: " + r.video_path);
  out_line("  Audio: " + r.audio_path);
  out_line("  Output: " + r.output_filename);

  auto ffmpeg = locate_ffmpeg();
  if (!ffmpeg) return Err("Failed to get FFmpeg path: " + ffmpeg.error().message());
  QXR_TRY_STATUS(ensure_recordings_dir_for("Failed to create recordings directory: "));
  QXR_TRY(fs::path output, recording_output_path(r.output_filename, "mp4"));
  QXR_TRY(fs::path video, validate_recording_input(r.video_path));
  QXR_TRY(fs::path audio, validate_recording_input(r.audio_path));
  // Held to the end: no salvage of the capture, and no other combine of
  // it, runs meanwhile.
  QXR_TRY_STATUS(hold.inputs.claim(video));
  QXR_TRY_STATUS(hold.inputs.claim(audio));
  // FFmpeg would overwrite an input while reading it, and a failed remux
  // would delete it as its own output.
  QXR_TRY_STATUS(check_output_not_input(output, {video, audio},
                                        "Output path collides with an input file: {}"));
  // A FIFO at the name would hold FFmpeg (and the claim) forever, a link
  // would have it write wherever the link leads.
  QXR_TRY_STATUS(check_output_file(output));
  // One writer at a time: "-y" would write over another combine's output, or
  // over a recording whose delivery is still pending (once its upload
  // succeeds, the journal would delete the new file instead).
  if (!hold.output.held() || hold.output.output() != output) {
    QXR_TRY(hold.output, claim_recording_output(output));
  }
  // Named before it is written: a crash leaves no output that nothing names.
  if (!hold.record.active()) {
    QXR_TRY(hold.record, WriterRecord::begin(output));
  }
  if (hold.intent) manifest_record_combine(video, *hold.intent);
  const std::string output_text = text::path_text(output);
  out_line("Output will be saved to: " + output_text);

  if (r.copy_codecs) {
    auto args = build_remux_args(video.string(), audio.string(), output.string());
    out_line("Attempting stream-copy remux: " + debug_list(args));
    auto remuxed = run_ffmpeg_with_progress(*ffmpeg, args, app, "video", r.duration);
    // A remux that leaves an empty file has made nothing: the inputs would be
    // deleted after it, so it counts as failed and the encode runs instead.
    if (remuxed && size_of(output).value_or(0) == 0)
      remuxed = Err("Stream-copy remux produced an empty file");
    // FFmpeg exits 0 on a full disk with a torn file: only a remux that
    // plays whole is the combined file.
    if (remuxed)
      if (auto plays =
              check_output_plays(*ffmpeg, output, expected_from_inputs(*ffmpeg, video, audio));
          !plays)
        remuxed = Err("Stream-copy remux does not play: " + plays.error().message());
    // On the disk before the caller removes a source.
    if (remuxed)
      if (auto unsynced = sync_to_disk(output))
        remuxed = Err("Stream-copy remux could not be flushed to disk: " + *unsynced);
    if (remuxed) {
      out_line("✓ Stream-copy remux complete: " + output_text);
      emit_encoder_telemetry(app, "stream-copy", false);
      return output_text;
    }
    out_line("Stream-copy remux failed — falling back to encode: " + remuxed.error().message());
    remove_quietly(output);
  }

  H264Encoder encoder = choose_h264_encoder(*ffmpeg);
  auto args = build_encode_args(video.string(), audio.string(), output.string(), encoder);
  out_line("Executing FFmpeg command with args: " + debug_list(args));
  out_line("FFmpeg path: " + text::path_text(*ffmpeg));
  emit_encoder_telemetry(app, encoder_name(encoder), false);
  auto encoded = run_ffmpeg_with_progress(*ffmpeg, args, app, "video", r.duration);
  if (!encoded) {
    if (encoder == H264Encoder::Libx264) {
      out_line(encoded.error().message());
      return encoded.error();
    }
    out_line(fmt::format("Hardware encode ({}) failed — falling back to libx264: {}",
                         encoder_name(encoder), encoded.error().message()));
    emit_encoder_telemetry(app, "libx264-fallback", true);
    remove_quietly(output);
    args = build_encode_args(video.string(), audio.string(), output.string(), H264Encoder::Libx264);
    auto retried = run_ffmpeg_with_progress(*ffmpeg, args, app, "video", r.duration);
    if (!retried) {
      out_line(retried.error().message());
      return retried.error();
    }
  }

  std::error_code ec;
  auto size = fs::file_size(output, ec);
  if (ec) return Err("Failed to get output file metadata: " + text::os_error_text(ec.value()));
  if (size == 0) return Err("Combined file was created but is empty");
  // The caller deletes the inputs after this: a torn file (a full disk)
  // goes, and the inputs stay.
  if (auto plays = check_output_plays(*ffmpeg, output, expected_from_inputs(*ffmpeg, video, audio));
      !plays) {
    remove_quietly(output);
    auto failed = Err("Combined file does not play: " + plays.error().message());
    out_line(failed.message());
    return failed;
  }
  if (auto unsynced = sync_to_disk(output)) {
    remove_quietly(output);
    auto failed = Err("Failed to flush combined file to disk: " + *unsynced);
    out_line(failed.message());
    return failed;
  }
  out_line(fmt::format("Audio and video combined successfully: {} ({} bytes)", output_text, size));
  return output_text;
}

Result<Json> combine_audio_video(Call& call) {
  Args args(call);
  CombineRequest r;
  QXR_TRY(r.video_path, args.req<std::string>("videoPath"));
  QXR_TRY(r.audio_path, args.req<std::string>("audioPath"));
  QXR_TRY(r.output_filename, args.req<std::string>("outputFilename"));
  QXR_TRY(r.duration, args.opt<double>("durationSeconds"));
  QXR_TRY(auto copy, args.opt<bool>("copyCodecs"));
  r.copy_codecs = copy.value_or(false);
  QXR_TRY(std::string path, combine_recording_files(call.app, r));
  return Json(path);
}

}  // namespace qxr::video
