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
#include "video/manifest.h"
#include "video/output_claim.h"
#include "video/writer_record.h"

namespace qxr::video {

struct CombineRequest {
  std::string video_path;
  std::string audio_path;
  std::string output_filename;
  std::optional<double> duration;
  bool copy_codecs = false;
};

// What a combine holds while it works, for its caller to keep until the
// combined file is handed on and its inputs are gone: the claim on the
// output name, the claims on the inputs (video/output_claim.h) and the
// record of the files it makes (video/writer_record.h). What the caller
// holds already (the dual combine takes its hold before the mix) is used as
// it is.
struct CombineHold {
  recordings::OutputClaim output;
  InputClaims inputs;
  WriterRecord record;
  // What is entered in the capture's manifest entry once the names are
  // held, before the combine writes (combine and upload).
  std::optional<CombineIntent> intent;
};

// The finished file's full path, or the error text. The output and the
// inputs are claimed for the whole run and released on return; the file is
// on the disk (flushed, with its folder) before it is answered.
Result<std::string> combine_recording_files(const AppHandle& app, const CombineRequest& request);
// The same with the hold left in `hold` for the caller to keep on; the
// caller commits its record once the file is handed on.
Result<std::string> combine_recording_files(const AppHandle& app, const CombineRequest& request,
                                            CombineHold& hold);

// Prints "ENCODER_TELEMETRY: ..." and emits "encoder-telemetry".
void emit_encoder_telemetry(const AppHandle& app, const std::string& encoder, bool fallback);

// The command combine_audio_video.
Result<Json> combine_audio_video(Call& call);

}  // namespace qxr::video
