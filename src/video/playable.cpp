#include "video/playable.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "video/ffmpeg.h"

namespace qxr::video {

namespace {

namespace fs = std::filesystem;

std::optional<ExpectedSeconds> exactly(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return ExpectedSeconds{*seconds, *seconds};
}

// One stream of the output against what its inputs hold.
Status check_length(const char* what, std::optional<double> found,
                    const std::optional<ExpectedSeconds>& expected, std::size_t seams) {
  if (!expected) return {};
  if (!found) return Err(fmt::format("it holds no {}", what));
  const double shortfall =
      std::min(kAbsoluteToleranceSecs, kSeamToleranceSecs * static_cast<double>(seams));
  const double excess = std::max(kRelativeTolerance * expected->most, kAbsoluteToleranceSecs);
  if (*found + shortfall < expected->least || *found > expected->most + excess) {
    const std::string held =
        expected->least == expected->most
            ? fmt::format("{:.2f}s", expected->least)
            : fmt::format("{:.2f}s to {:.2f}s", expected->least, expected->most);
    return Err(fmt::format("its {} lasts {:.2f}s where its inputs hold {}", what, *found, held));
  }
  return {};
}

// The part of one stream within the output's last seconds (from `from` on)
// against what a decode of them gives.
Status check_tail(const fs::path& ffmpeg, const fs::path& output, const char* what,
                  const std::string& selector, std::optional<double> length, double from,
                  double slack) {
  if (!length || *length <= from) return {};
  const double reaching = *length - from;
  const double decoded =
      probe_decoded_tail(ffmpeg, output, selector, kPlayableTailSecs).value_or(0);
  if (decoded + slack < reaching)
    return Err(fmt::format("its last seconds of {} do not decode ({:.2f}s of {:.2f}s)", what,
                           decoded, reaching));
  return {};
}

}  // namespace

ExpectedStreams expected_from_copy(const fs::path& ffmpeg, const fs::path& input) {
  ExpectedStreams expected;
  expected.video = exactly(probe_stream_duration(ffmpeg, input, "0:v:0"));
  expected.audio = exactly(probe_stream_duration(ffmpeg, input, "0:a:0"));
  return expected;
}

ExpectedStreams expected_from_encode(const fs::path& ffmpeg, const fs::path& video,
                                     const fs::path& audio) {
  const auto picture = probe_stream_duration(ffmpeg, video, "0:v:0");
  // FFmpeg's own stream selection takes the sound of either file.
  std::vector<double> sounds;
  if (auto a = probe_stream_duration(ffmpeg, audio, "0:a:0")) sounds.push_back(*a);
  if (video != audio)
    if (auto a = probe_stream_duration(ffmpeg, video, "0:a:0")) sounds.push_back(*a);
  ExpectedStreams expected;
  if (sounds.empty()) {
    expected.video = exactly(picture);
    return expected;
  }
  const auto [fewest, most] = std::minmax_element(sounds.begin(), sounds.end());
  // "-shortest" ends both streams with the shorter of picture and sound.
  ExpectedSeconds cut{*fewest, *most};
  if (picture) cut = {std::min(*picture, *fewest), std::min(*picture, *most)};
  expected.audio = cut;
  if (picture) expected.video = cut;
  return expected;
}

Status check_output_plays(const fs::path& ffmpeg, const fs::path& output,
                          const ExpectedStreams& expected) {
  const auto video = probe_stream_duration(ffmpeg, output, "0:v:0");
  const auto audio = probe_stream_duration(ffmpeg, output, "0:a:0");
  if (!video && !audio) return Err("it cannot be opened");
  QXR_TRY_STATUS(check_length("video", video, expected.video, expected.seams));
  QXR_TRY_STATUS(check_length("sound", audio, expected.audio, expected.seams));
  // A full disk tears the end of a file: its last seconds must decode, as
  // far as each stream reaches into them.
  const double end = std::max(video.value_or(0), audio.value_or(0));
  const double from = std::max(0.0, end - kPlayableTailSecs);
  const double slack = 2 * kSeamToleranceSecs;
  QXR_TRY_STATUS(check_tail(ffmpeg, output, "video", "0:v:0", video, from, slack));
  QXR_TRY_STATUS(check_tail(ffmpeg, output, "sound", "0:a:0", audio, from, slack));
  return {};
}

}  // namespace qxr::video
