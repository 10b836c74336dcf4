// Combine and upload: the last native step of a recording on the main road.
// The capture and its audio become one MP4, the lengths of picture and sound
// are compared ("recording-integrity"), the recording is journaled, the
// inputs and the manifest entry are removed, and the background uploads
// start; the page has the MP4's path at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "dispatch/dispatch.h"
#include "recordings/claim.h"
#include "video/media_recorder.h"
#include "video/upload_tasks.h"

namespace qxr::video {

struct CombineUploadRequest {
  std::optional<double> duration;
  std::optional<double> expected_audio_only_seconds;
  std::string video_path;
  std::string audio_path;
  std::string output_filename;
  std::string storage_url;
  std::optional<std::string> summarize_url;
  bool copy_codecs = false;
  // The files whose sound the audio file was made from (a dual combine's
  // microphone and loopback); none: the audio file itself, unless it is the
  // capture. Entered in the capture's manifest entry before the combine.
  std::vector<std::filesystem::path> sound_files;
};

struct CombineUploadResult {
  std::string local_file_path;
  bool is_summarizing = false;
  // False when the upload journal could not take the recording: its inputs
  // and manifest entry were kept and no upload started. Not sent to the page.
  bool journaled = true;
};
Json combine_upload_result_json(const CombineUploadResult& result);

// The output and the inputs stay claimed until the combined file is
// journaled and the inputs are gone; `hold` may hold them already (see
// combine_recording_files), and its record is left for the caller to commit.
// The combine is entered in the capture's manifest entry before it writes.
Result<CombineUploadResult> combine_and_upload(const AppHandle& app, const Session& session,
                                               const CombineUploadRequest& request,
                                               CombineHold& hold);

// What the combine of `request` is making, to be entered in its capture's
// manifest entry; none when its sound is the capture's own (or a name is
// refused, which the combine then reports).
std::optional<CombineIntent> combine_intent_of(const CombineUploadRequest& request);

// Probes the combined file's first video and audio streams, prints the
// "RECORDING_INTEGRITY: " line and emits "recording-integrity".
void check_recording_integrity(const std::filesystem::path& ffmpeg,
                               const std::filesystem::path& combined, const AppHandle& app,
                               double expected_audio_only_seconds);

// Whether sound outlasts the picture by more than 5 seconds beyond the
// expected audio-only time (a negative expectation counts as 0).
bool is_truncated(double video_seconds, double audio_seconds, double expected_audio_only_seconds);

// FFmpeg arguments that mix the microphone (input 0) and the loopback
// (input 1) into one 16-bit PCM WAV.
std::vector<std::string> build_amix_args(const std::string& mic, const std::string& loopback,
                                         const std::string& output);

// The usable microphone and loopback paths, then the chosen audio file
// unless the list already holds it (compared component by component).
std::vector<std::filesystem::path> dual_audio_cleanup_list(
    const std::optional<std::filesystem::path>& mic,
    const std::optional<std::filesystem::path>& loopback, const std::filesystem::path& chosen);

// Creates "mixed-{stamp}.wav" in `dir` exclusively; when the name is taken,
// "mixed-{stamp}-1.wav", "-2", ... Answers the created file's path. With a
// hold, the name is claimed into its inputs and entered in its record
// before the file is made, and a name another writer claims is taken.
Result<std::filesystem::path> reserve_mix_file(const std::filesystem::path& dir,
                                               const std::string& stamp,
                                               CombineHold* hold = nullptr);

// "2025-03-07_14-05-09", the current UTC time.
std::string mix_stamp();

Result<Json> combine_audio_video_and_upload(Call& call);
Result<Json> combine_dual_audio_video_and_upload(Call& call);

}  // namespace qxr::video
