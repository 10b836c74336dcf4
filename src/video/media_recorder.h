// Combining a raw capture and an audio file into one MP4 in the video
// recordings folder: a stream-copy remux when allowed, else (or when that
// fails) an encode with the process's H.264 encoder, with one software retry
// after a hardware encoder fails. Either takes the capture's picture and the
// audio file's sound (the capture's own when it is its own audio file).
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "dispatch/dispatch.h"
#include "recordings/claim.h"

namespace qxr::video {

struct CombineRequest {
  std::string video_path;
  std::string audio_path;
  std::string output_filename;
  std::optional<double> duration;
  bool copy_codecs = false;
};

// The finished file's full path, or the error text. The output is claimed
// (video/output_claim.h) for the whole run and released on return.
Result<std::string> combine_recording_files(const AppHandle& app, const CombineRequest& request);
// The same with the claim left in `claim` for the caller to hold on: one the
// caller already holds on the output is used as it is.
Result<std::string> combine_recording_files(const AppHandle& app, const CombineRequest& request,
                                            recordings::OutputClaim& claim);

// Prints "ENCODER_TELEMETRY: ..." and emits "encoder-telemetry".
void emit_encoder_telemetry(const AppHandle& app, const std::string& encoder, bool fallback);

// The command combine_audio_video.
Result<Json> combine_audio_video(Call& call);

}  // namespace qxr::video
