#include "video/playable.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qxr::video {

namespace {

namespace fs = std::filesystem;

// What a decode may fall short of the packets in one window: a frame or an
// audio packet at either edge.
constexpr double kDecodeSlack = 2 * kSeamToleranceSecs;

std::optional<ExpectedSeconds> exactly(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return ExpectedSeconds{*seconds, *seconds};
}

// Where the first video and the first audio stream of a file end, by its
// packets.
struct StreamEnds {
  std::optional<double> video, audio;
};

StreamEnds stream_ends(const fs::path& ffmpeg, const fs::path& file) {
  StreamEnds ends;
  if (auto listed = probe_packets(ffmpeg, file)) {
    if (listed->video) ends.video = listed->video->end;
    if (listed->audio) ends.audio = listed->audio->end;
  }
  return ends;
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

// Adds [from, to) to `windows`, merged with one it overlaps.
void add_window(std::vector<DecodeWindow>& windows, double from, double to, bool tail) {
  from = std::max(0.0, from);
  if (to <= from) return;
  for (auto& w : windows)
    if (from < w.to && w.from < to) {
      w.from = std::min(w.from, from);
      w.to = std::max(w.to, to);
      w.tail = w.tail || tail;
      return;
    }
  DecodeWindow w;
  w.from = from;
  w.to = to;
  w.tail = tail;
  windows.push_back(w);
}

// The window's share of the packets: the video packets whose time lies in
// it and the sound they hold within it.
void count_packets(DecodeWindow& w, const PacketListing& packets) {
  if (packets.video)
    for (const auto& [time, held] : packets.video->packets)
      if (time >= w.from && time < w.to) {
        ++w.video_packets;
        w.video_held += held;
      }
  if (packets.audio)
    for (const auto& [time, held] : packets.audio->packets)
      w.audio_held += std::max(0.0, std::min(time + held, w.to) - std::max(time, w.from));
}

// The decoded seconds of picture: what the window's packets hold, scaled by
// the share of them that decoded to a frame (frame durations are not
// reliable in every container).
double decoded_video(const DecodeWindow& w) {
  if (w.video_packets == 0) return 0;
  const double share = std::min(
      1.0, static_cast<double>(w.decoded.video_frames) / static_cast<double>(w.video_packets));
  return w.video_held * share;
}

template <class Decoded, class Held>
std::optional<DecodeShortfall> first_shortfall(const OutputMeasure& measured, Decoded decoded,
                                               Held held) {
  std::optional<DecodeShortfall> first;
  for (const auto& w : measured.windows) {
    const double h = held(w);
    const double d = decoded(w);
    if (h <= 0 || d + kDecodeSlack >= h) continue;
    if (!first || w.from < first->at) first = DecodeShortfall{w.from, d, h, w.tail};
  }
  return first;
}

Status check_decode(const char* what, const std::optional<DecodeShortfall>& shortfall) {
  if (!shortfall) return {};
  if (shortfall->tail)
    return Err(fmt::format("its last seconds of {} do not decode ({:.2f}s of {:.2f}s)", what,
                           shortfall->decoded, shortfall->held));
  return Err(fmt::format("its {} does not decode at {:.2f}s ({:.2f}s of {:.2f}s)", what,
                         shortfall->at, shortfall->decoded, shortfall->held));
}

}  // namespace

ExpectedStreams expected_from_copy(const fs::path& ffmpeg, const fs::path& input) {
  const StreamEnds ends = stream_ends(ffmpeg, input);
  ExpectedStreams expected;
  expected.video = exactly(ends.video);
  expected.audio = exactly(ends.audio);
  return expected;
}

ExpectedStreams expected_from_inputs(const fs::path& ffmpeg, const fs::path& video,
                                     const fs::path& audio) {
  if (video == audio) return expected_from_copy(ffmpeg, video);
  ExpectedStreams expected;
  expected.video = exactly(stream_ends(ffmpeg, video).video);
  expected.audio = exactly(stream_ends(ffmpeg, audio).audio);
  return expected;
}

OutputMeasure measure_output(const fs::path& ffmpeg, const fs::path& output,
                             const std::vector<double>& seams) {
  OutputMeasure measured;
  if (auto listed = probe_packets(ffmpeg, output, true)) measured.packets = std::move(*listed);
  const PacketListing& packets = measured.packets;
  if (!packets.video && !packets.audio) return measured;
  double end = 0;
  for (const auto* stream : {&packets.video, &packets.audio})
    if (*stream) {
      end = std::max(end, (*stream)->end);
      add_window(measured.windows, (*stream)->end - kPlayableTailSecs, (*stream)->end, true);
    }
  for (double seam : seams)
    if (seam > 0 && seam < end)
      add_window(measured.windows, seam - kSeamWindowSecs, seam + kSeamWindowSecs, false);
  std::sort(measured.windows.begin(), measured.windows.end(),
            [](const DecodeWindow& a, const DecodeWindow& b) { return a.from < b.from; });
  std::vector<std::pair<double, double>> spans;
  for (auto& w : measured.windows) {
    count_packets(w, packets);
    spans.emplace_back(w.from, w.to);
  }
  // A decode that FFmpeg fails decodes nothing.
  if (auto decoded = probe_decoded_windows(ffmpeg, output, spans, packets.video.has_value(),
                                           packets.audio.has_value()))
    for (std::size_t i = 0; i < decoded->size(); ++i) measured.windows[i].decoded = (*decoded)[i];
  return measured;
}

std::optional<DecodeShortfall> video_shortfall(const OutputMeasure& measured) {
  return first_shortfall(measured, decoded_video,
                         [](const DecodeWindow& w) { return w.video_held; });
}

std::optional<DecodeShortfall> audio_shortfall(const OutputMeasure& measured) {
  return first_shortfall(
      measured, [](const DecodeWindow& w) { return w.decoded.audio_seconds; },
      [](const DecodeWindow& w) { return w.audio_held; });
}

Status check_output_plays(const OutputMeasure& measured, const ExpectedStreams& expected) {
  const PacketListing& packets = measured.packets;
  if (!packets.video && !packets.audio) return Err("it cannot be opened");
  auto length = [](const std::optional<StreamPackets>& stream) -> std::optional<double> {
    if (!stream) return std::nullopt;
    return stream->end;
  };
  QXR_TRY_STATUS(check_length("video", length(packets.video), expected.video, expected.seams));
  QXR_TRY_STATUS(check_length("sound", length(packets.audio), expected.audio, expected.seams));
  // A file cut short keeps an index that names more than its data holds,
  // even where its streams' lengths may lie anywhere in a range.
  const double end =
      std::max(packets.video ? packets.video->end : 0.0, packets.audio ? packets.audio->end : 0.0);
  if (packets.container_seconds && end + kDecodeSlack < *packets.container_seconds)
    return Err(fmt::format("its data ends at {:.2f}s where its index holds {:.2f}s", end,
                           *packets.container_seconds));
  // A full disk tears the end of a file, a codec that does not fit the first
  // part's headers spoils a join after its seam.
  QXR_TRY_STATUS(check_decode("video", video_shortfall(measured)));
  QXR_TRY_STATUS(check_decode("sound", audio_shortfall(measured)));
  return {};
}

Status check_output_plays(const fs::path& ffmpeg, const fs::path& output,
                          const ExpectedStreams& expected) {
  return check_output_plays(measure_output(ffmpeg, output), expected);
}

}  // namespace qxr::video
