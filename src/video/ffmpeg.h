// The FFmpeg runner: finding the executable, running it with live progress
// ("combine-progress"), probing media, and the once-per-process choice of the
// H.264 encoder with the arguments each encoder gets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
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

// Tests only: how run_ffmpeg_with_progress starts its error-stream reader
// (rt::Thread::spawn when empty). A reader that cannot start ends FFmpeg and
// fails the run with "Could not start the reader of FFmpeg's error output:
// {}".
using StderrReaderStart = std::function<Result<rt::Thread>(std::string name, rt::Task body)>;
void set_stderr_reader_start_for_testing(StderrReaderStart start);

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

// What FFmpeg's framecrc listing holds: the number of video frames (or
// packets) and the seconds of sound.
struct DecodedFrames {
  std::uint64_t video_frames = 0;
  double audio_seconds = 0;
};
DecodedFrames parse_framecrc(std::string_view listing);

// One stream as its packets give it, read by stream copy (nothing is
// decoded). Times are seconds from the file's start, as FFmpeg shifts a
// file's timestamps.
struct StreamPackets {
  std::uint64_t count = 0;
  double first = 0;  // the earliest packet's time
  double end = 0;    // where the latest packet ends (its time and duration)
  // Seconds the packets hold: their durations, each at most the stream's
  // usual one (the 95th percentile), so that a jump of the timestamps (a
  // recorder's gap, the silence before a seam of a join, which MP4 gives
  // to the packet before it) holds nothing.
  double held = 0;
  // (time, held duration) of each packet in file order, when asked for.
  std::vector<std::pair<double, double>> packets;
};
// The first video and first audio stream of a file by their packets, none
// where the file has no such stream or it has no packet; the duration that
// the file's header or index names, none when it names none.
struct PacketListing {
  std::optional<double> container_seconds;
  std::optional<StreamPackets> video, audio;
};
// `listing`: FFmpeg's framecrc output of a stream copy; `banner`: its error
// output at the default level, which describes the input.
PacketListing parse_packet_listing(std::string_view listing, std::string_view banner,
                                   bool keep_packets);
// One stream copy of `input` to the framecrc muxer; none when FFmpeg cannot
// run. What a damaged or cut file gives is what its packets give (FFmpeg
// stops at the first packet it cannot read).
std::optional<PacketListing> probe_packets(const std::filesystem::path& ffmpeg,
                                           const std::filesystem::path& input,
                                           bool keep_packets = false);

// What a decode of one stretch of a file gives of its first video and
// first audio stream.
struct DecodedWindow {
  std::uint64_t video_frames = 0;
  double audio_seconds = 0;
};
// One FFmpeg run that decodes each window [from, to) (seconds as in
// StreamPackets) of `input`: frames whose time lies in it, sound cut to it.
// `video` and `audio` say which streams the file has. None when FFmpeg
// fails.
std::optional<std::vector<DecodedWindow>> probe_decoded_windows(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
    const std::vector<std::pair<double, double>>& windows, bool video, bool audio);

// True when the first video stream of `input` lasts at least `seconds` and
// its first frame decodes.
bool plays_for(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
               double seconds);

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

// The filter of every encode's picture: its width and height rounded up to
// even numbers by black padding.
inline constexpr std::string_view kEvenPictureFilter = "pad=ceil(iw/2)*2:ceil(ih/2)*2";

// "-i video -i audio", the mapping of the video input's picture and the
// audio input's sound (a video path equal to the audio path is one capture
// and its own sound, if it has one), "-vf" kEvenPictureFilter, the
// encoder's arguments, the common tail, the output.
std::vector<std::string> build_encode_args(const std::string& video, const std::string& audio,
                                           const std::string& output, H264Encoder encoder);

// The stream-copy remux of a combine: the capture's picture and sound when
// the audio path is the video path, otherwise the capture's picture and the
// audio file's sound (encoded to AAC).
std::vector<std::string> build_remux_args(const std::string& video, const std::string& audio,
                                          const std::string& output);

}  // namespace qxr::video
