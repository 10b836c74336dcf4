// The FFmpeg runner: finding the executable, running it with live progress
// ("combine-progress"), probing media, and the once-per-process choice of the
// H.264 encoder with the arguments each encoder gets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "dispatch/app_handle.h"

namespace qxr::video {

enum class H264Encoder { Nvenc, Qsv, Amf, Libx264 };

// The encoder's FFmpeg name, for example "h264_nvenc" or "libx264".
const char* encoder_name(H264Encoder encoder);

// The payload of "combine-progress": {stage, percent, seconds}.
struct CombineProgress {
  std::string stage;
  std::optional<std::uint32_t> percent;
  double seconds = 0;
};
Json progress_to_json(const CombineProgress& progress);

// The first existing candidate: binaries/linux/ffmpeg under the working
// directory, the executable's folder, its parent, its folder again and its
// grandparent; then ffmpeg on PATH. Prints the line naming the one taken.
Result<std::filesystem::path> locate_ffmpeg();

// Runs FFmpeg with "-nostats -progress pipe:1" before `args`, emitting
// "combine-progress" for `stage`; blocks until FFmpeg has exited.
Status run_ffmpeg_with_progress(const std::filesystem::path& ffmpeg,
                                const std::vector<std::string>& args, const AppHandle& app,
                                const std::string& stage, std::optional<double> duration);

// The reader thread's body: the whole error stream as text ("" when it is not
// valid UTF-8 or there is no pipe). Closes the pipe.
std::string drain_ffmpeg_stderr(int fd);

// Seconds of the selected stream ("0:v:0", "0:a:0"), or none.
std::optional<double> probe_stream_duration(const std::filesystem::path& ffmpeg,
                                            const std::filesystem::path& input,
                                            const std::string& selector);
// The picture size (width, height) of the first video stream, or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_video_size(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& input);
// The size named by FFmpeg's "Video:" stream lines in `banner`, or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_video_size(const std::string& banner);

// What FFmpeg's banner tells of a file's first video and first audio stream.
struct StreamFormats {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::string video_codec;   // "h264", "vp9"; "" without a video stream
  std::string audio_format;  // codec, rate and layout: "opus 48000 Hz stereo"; "" without sound
  std::string video_timing;  // frame rate and time base: "30 fps 15360 tbn"; "" when not given
};
StreamFormats parse_stream_formats(const std::string& banner);
// One run of FFmpeg on `input` for its banner.
StreamFormats probe_stream_formats(const std::filesystem::path& ffmpeg,
                                   const std::filesystem::path& input);

// Seconds of picture and of sound that actually decode. Packets the decoder
// cannot read (a stream of another codec under the track's header, damaged
// data) count nothing, wherever they lie in the file: the picture is the
// video stream's length scaled by the share of its packets that decode to a
// frame (frame durations are not reliable in every container), the sound is
// the decoded samples.
struct DecodedSeconds {
  double video = 0;
  double audio = 0;
};
std::optional<DecodedSeconds> probe_decoded_seconds(const std::filesystem::path& ffmpeg,
                                                    const std::filesystem::path& input);
// What FFmpeg's framecrc listing of a decode holds: the number of video
// frames and the seconds of sound.
struct DecodedFrames {
  std::uint64_t video_frames = 0;
  double audio_seconds = 0;
};
DecodedFrames parse_framecrc(std::string_view listing);
// What a decode of the first video and first audio stream of `input` gives;
// none when FFmpeg fails.
std::optional<DecodedFrames> probe_decoded_frames(const std::filesystem::path& ffmpeg,
                                                  const std::filesystem::path& input);

// True when the first video stream of `input` lasts at least `seconds` and
// its first frame decodes.
bool plays_for(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
               double seconds);

// Seconds of the selected stream ("0:v:0", "0:a:0") that a decode of the
// last `seconds` of `input` gives (the end of the last frame decoded), or
// none when FFmpeg fails or the stream is missing.
std::optional<double> probe_decoded_tail(const std::filesystem::path& ffmpeg,
                                         const std::filesystem::path& input,
                                         const std::string& selector, double seconds);

// The encoder forced by QXR_VIDEO_ENCODER, or none (printing why a value
// that names no encoder is ignored).
std::optional<H264Encoder> encoder_from_env();
// True when a 0.2 s test encode with `encoder` succeeds.
bool probe_h264_encoder(const std::filesystem::path& ffmpeg, H264Encoder encoder);
// The process's encoder, chosen by the first caller (others wait for it).
H264Encoder choose_h264_encoder(const std::filesystem::path& ffmpeg);

// Starts the detached thread "encoder-probe", which makes the choice early.
void spawn_encoder_probe();
void run_encoder_probe();

// "-i video -i audio", the encoder's arguments, the common tail, the output.
std::vector<std::string> build_encode_args(const std::string& video, const std::string& audio,
                                           const std::string& output, H264Encoder encoder);

}  // namespace qxr::video
