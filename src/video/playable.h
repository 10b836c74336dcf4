// The proof every writer of a recording file asks of its output before it
// journals it or deletes an input: the output opens, its picture and sound
// last what its inputs hold, and its last seconds decode. FFmpeg can exit 0
// on a full disk with a torn file (an MP4 without its index), so neither its
// exit code nor the file's size says that the output plays.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace qxr::video {

// What a join may lose of a stream at each seam (a frame or an audio packet
// on either side) and what it may lose or invent in all.
inline constexpr double kSeamToleranceSecs = 0.25;
inline constexpr double kAbsoluteToleranceSecs = 5.0;
inline constexpr double kRelativeTolerance = 0.02;
// The end of an output that must decode.
inline constexpr double kPlayableTailSecs = 3.0;

// The seconds a stream of the output may last: `least` to `most`, as far as
// the inputs tell (a choice of FFmpeg's between two inputs leaves a range).
struct ExpectedSeconds {
  double least = 0;
  double most = 0;
};

// What the inputs of a writer hold: the output's picture and sound, none
// where no input holds the stream or its length cannot be measured; the
// number of inputs joined one after another (1 for a remux or an encode).
struct ExpectedStreams {
  std::optional<ExpectedSeconds> video;
  std::optional<ExpectedSeconds> audio;
  std::size_t seams = 1;
};

// A stream copy of `input`: its own picture and sound.
ExpectedStreams expected_from_copy(const std::filesystem::path& ffmpeg,
                                   const std::filesystem::path& input);
// An encode of the picture of `video` and the sound FFmpeg picks from
// `video` and `audio`, cut to the shorter ("-shortest").
ExpectedStreams expected_from_encode(const std::filesystem::path& ffmpeg,
                                     const std::filesystem::path& video,
                                     const std::filesystem::path& audio);

// Whether `output` plays as `expected` says. Each stream may fall short by
// the join's seam tolerance per seam (at most 5 s) and run long by
// max(2%, 5 s); the last kPlayableTailSecs of every stream that reaches
// them must decode (its decoded seconds, less the seam tolerance). The
// error says what failed: "it cannot be opened", "its video lasts {:.2f}s
// where its inputs hold {:.2f}s", "its last seconds of sound do not
// decode" and the like.
Status check_output_plays(const std::filesystem::path& ffmpeg, const std::filesystem::path& output,
                          const ExpectedStreams& expected);

}  // namespace qxr::video
