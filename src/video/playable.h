// The proof every writer of a recording file asks of its output before it
// journals it or deletes an input: the output opens, its data reaches the
// end its index names, its picture and sound last what FFmpeg makes of the
// inputs, and its last seconds (and, for a join, the seconds around each
// seam) decode. FFmpeg can exit 0 on a full disk with a torn file (an MP4
// without its index, or with its data cut short), so neither its exit code
// nor the file's size says that the output plays.
//
// The proof reads the output's packets once (a stream copy) and decodes only
// those stretches: a full decode would cost many times the writing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/result.h"
#include "video/ffmpeg.h"

namespace qxr::video {

// What a join may lose of a stream at each seam (a frame or an audio packet
// on either side) and what it may lose or invent in all.
inline constexpr double kSeamToleranceSecs = 0.25;
inline constexpr double kAbsoluteToleranceSecs = 5.0;
inline constexpr double kRelativeTolerance = 0.02;
// The end of each stream of an output that must decode.
inline constexpr double kPlayableTailSecs = 3.0;
// What is decoded on either side of a seam of a join.
inline constexpr double kSeamWindowSecs = 1.5;

// The seconds a stream of the output may last (where its packets end):
// `least` to `most`.
struct ExpectedSeconds {
  double least = 0;
  double most = 0;
};

// What the inputs of a writer hold of the output's picture and sound, none
// where no input holds the stream or its length cannot be measured; the
// number of inputs joined one after another (1 for a remux or an encode).
struct ExpectedStreams {
  std::optional<ExpectedSeconds> video;
  std::optional<ExpectedSeconds> audio;
  std::size_t seams = 1;
};

// A stream copy of `input` with FFmpeg's own choice of streams: its own
// picture and sound.
ExpectedStreams expected_from_copy(const std::filesystem::path& ffmpeg,
                                   const std::filesystem::path& input);
// The remux of build_remux_args and the encode of build_encode_args: the
// picture of `video` and the sound of `audio` (a capture that is its own
// audio: its own picture and sound), each whole, neither cut to the other.
ExpectedStreams expected_from_inputs(const std::filesystem::path& ffmpeg,
                                     const std::filesystem::path& video,
                                     const std::filesystem::path& audio);

// One stretch of an output that the proof decodes, and what the output's
// packets hold in it.
struct DecodeWindow {
  double from = 0, to = 0;
  bool tail = false;                // the last seconds of a stream; else around a seam
  std::uint64_t video_packets = 0;  // packets whose time lies in it
  double video_held = 0;            // the seconds those packets hold
  double audio_held = 0;            // seconds of sound the packets hold in it
  DecodedWindow decoded;
};

// What the proof measures of an output: its packets, and a decode of the
// last kPlayableTailSecs of each stream and of kSeamWindowSecs on either
// side of each of `seams` (seconds into the output). Two FFmpeg runs.
struct OutputMeasure {
  PacketListing packets;
  std::vector<DecodeWindow> windows;
};
OutputMeasure measure_output(const std::filesystem::path& ffmpeg,
                             const std::filesystem::path& output,
                             const std::vector<double>& seams = {});

// The first window (by time) in which a stream decodes short of what its
// packets hold there by more than twice the seam tolerance: where it stops,
// the seconds decoded and held there.
struct DecodeShortfall {
  double at = 0;
  double decoded = 0;
  double held = 0;
  bool tail = false;
};
std::optional<DecodeShortfall> video_shortfall(const OutputMeasure& measured);
std::optional<DecodeShortfall> audio_shortfall(const OutputMeasure& measured);

// Whether the measured output plays as `expected` says. Each stream may fall
// short of `least` by the seam tolerance per seam (at most 5 s) and pass
// `most` by max(2%, 5 s); its data must reach the end its index names
// (within twice the seam tolerance); every window must decode. The error
// says what failed: "it cannot be opened", "its data ends at {:.2f}s where
// its index holds {:.2f}s", "its video lasts {:.2f}s where its inputs hold
// {:.2f}s", "its last seconds of sound do not decode ({:.2f}s of {:.2f}s)",
// "its video does not decode at {:.2f}s ({:.2f}s of {:.2f}s)" and the like.
Status check_output_plays(const OutputMeasure& measured, const ExpectedStreams& expected);
// measure_output (no seams), then the check.
Status check_output_plays(const std::filesystem::path& ffmpeg, const std::filesystem::path& output,
                          const ExpectedStreams& expected);

}  // namespace qxr::video
