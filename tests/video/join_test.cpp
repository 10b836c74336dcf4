#include "video/segment_join.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "core/process.h"
#include "core/text.h"
#include "fixtures/time_scale.h"
#include "video/ffmpeg.h"
#include "video/support.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;
using testing::cmd;
using testing::Driver;
using testing::PrivateHome;
using testing::SegmentSpec;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

Json concat_args(const std::vector<fs::path>& segments, const std::string& name) {
  Json paths = Json::array();
  for (const auto& s : segments) paths.push_back(s.string());
  return Json{{"segmentPaths", paths}, {"outputFilename", name}};
}

// Every file of the recordings folder, by name.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(dir)) names.push_back(f.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Seconds of the selected stream that a real decode reaches (FFmpeg's own
// clock of what it decoded), 0 when nothing decodes.
double decoded_seconds(const fs::path& file, const std::string& selector) {
  auto out = process::run(kFfmpeg,
                          {"-v", "error", "-nostats", "-progress", "pipe:1", "-i", file.string(),
                           "-map", selector, "-f", "null", "-"},
                          {process::Stdio::Pipe, process::Stdio::Null});
  double seconds = 0;
  if (!out) return seconds;
  for (auto line : text::split_lines(out->out))
    if (line.starts_with("out_time_us=")) seconds = std::atof(line.substr(12).data()) / 1e6;
  return seconds;
}

// The error text of a reply, or the whole reply when it is not an error.
std::string error_of(const Json& reply) {
  return reply["err"].is_string() ? reply["err"].get<std::string>() : json::compact(reply);
}

bool printed(Driver& d, const std::string& prefix) {
  for (const auto& line : d.console())
    if (line.starts_with(prefix)) return true;
  return false;
}

TEST(ConcatList, QuotesEveryApostropheForTheConcatDemuxer) {
  struct Case {
    std::vector<fs::path> parts;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"/r/a.part0.mp4"}, "file '/r/a.part0.mp4'\n"},
      {{"/r/it's.part0.mp4", "/r/''.part1.mp4"},
       "file '/r/it'\\''s.part0.mp4'\nfile '/r/'\\'''\\''.part1.mp4'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_concat_list(c.parts), c.text);
  EXPECT_EQ(join_part_path("/r/X.mp4", 0), "/r/X.part0.mp4");
  EXPECT_EQ(join_part_path("/r/X.mp4", 12), "/r/X.part12.mp4");
  EXPECT_EQ(join_list_path("/r/X.mp4"), "/r/X.segments.txt");
}

TEST(JoinPartArgs, CopyWhatFitsAndReencodeOrAddSilenceOnlyWhereNeeded) {
  using V = std::vector<std::string>;
  struct Case {
    JoinPartPlan plan;
    V args;
  };
  const V head = {"-v", "error", "-i", "/r/s.webm"};
  const V tail = {"-y", "/r/o.part0.mp4"};
  auto with = [&](V middle) {
    V out = head;
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const Case cases[] = {
      {{false, false, true, {1280, 720}},
       with({"-map", "0:v:0?", "-map", "0:a:0?", "-c:v", "copy", "-c:a", "copy"})},
      {{false, false, false, {1920, 1080}},
       with({"-map", "0:v:0?", "-map", "0:a:0?", "-c:v", "copy", "-c:a", "copy",
             "-video_track_timescale", "30000"})},
      // One size, parts of other timings.
      {{false, false, true, {1280, 720}, false, true},
       with({"-map", "0:v:0?", "-map", "0:a:0?", "-c:v", "copy", "-c:a", "copy",
             "-video_track_timescale", "30000"})},
      {{true, true, false, {1920, 1080}},
       with({"-f",
             "lavfi",
             "-i",
             "anullsrc=r=48000:cl=stereo",
             "-map",
             "0:v:0?",
             "-map",
             "1:a",
             "-shortest",
             "-vf",
             "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/"
             "2:black,setsar=1",
             "-c:v",
             "libx264",
             "-preset",
             "veryfast",
             "-crf",
             "23",
             "-pix_fmt",
             "yuv420p",
             "-c:a",
             "aac",
             "-video_track_timescale",
             "30000"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join_part_args("/r/s.webm", "/r/o.part0.mp4", c.plan), c.args);
}

TEST(JoinPlan, EveryPartGetsOneVideoCodecSoundFormatAndTimeScaleThatMp4Holds) {
  const std::string opus = "opus 48000 Hz stereo";
  const std::string aac = "aac 48000 Hz stereo";
  auto P = [](double seconds, std::pair<std::uint32_t, std::uint32_t> size, bool audio,
              std::string codec, std::string sound, std::string timing = "15 fps 16k tbn") {
    return SegmentProbe{seconds,          size, audio, std::move(codec), std::move(sound),
                        std::move(timing)};
  };
  struct Case {
    std::string label;
    std::vector<SegmentProbe> probes;
    std::vector<std::pair<bool, bool>> reencode;  // (picture, sound) per part
    bool retime;                                  // one track time scale for all parts
  };
  const Case cases[] = {
      {"one size and codec: all copied",
       {P(5, {1280, 720}, true, "vp9", opus), P(6, {1280, 720}, true, "vp9", opus)},
       {{false, false}, {false, false}},
       false},
      {"a VP9 part of the reference size joins a re-encoded one as H.264",
       {P(5, {640, 360}, true, "vp9", opus), P(6, {1280, 720}, true, "vp9", opus)},
       {{true, false}, {true, false}},
       true},
      {"one size, two codecs: the one that is not H.264",
       {P(5, {320, 240}, false, "h264", ""), P(6, {320, 240}, false, "vp9", "")},
       {{false, false}, {true, false}},
       true},
      {"Opus after a silent part becomes AAC like the silence",
       {P(2, {160, 120}, false, "vp9", ""), P(2, {160, 120}, true, "vp9", opus)},
       {{false, false}, {false, true}},
       false},
      {"AAC of the silence's format is copied",
       {P(2, {160, 120}, true, "h264", aac), P(2, {160, 120}, false, "h264", "")},
       {{false, false}, {false, false}},
       false},
      {"two sound formats",
       {P(2, {160, 120}, true, "h264", aac), P(2, {160, 120}, true, "h264", opus),
        P(2, {160, 120}, true, "h264", "aac 44100 Hz mono")},
       {{false, false}, {false, true}, {false, true}},
       false},
      {"two frame rates: copied under one time scale",
       {P(4, {160, 120}, true, "h264", aac, "30 fps 15360 tbn"),
        P(4, {160, 120}, true, "h264", aac, "25 fps 12800 tbn")},
       {{false, false}, {false, false}},
       true},
      {"one frame rate in two time bases",
       {P(3, {160, 120}, true, "h264", aac, "15 fps 15360 tbn"),
        P(3, {160, 120}, true, "h264", aac, "15 fps 90k tbn")},
       {{false, false}, {false, false}},
       true},
      {"two VP8 parts of one size and format: MP4 cannot hold VP8",
       {P(2, {160, 120}, true, "vp8", opus), P(2, {160, 120}, true, "vp8", opus)},
       {{true, false}, {true, false}},
       true},
      {"one PCM sound format: MP4 cannot hold it",
       {P(2, {160, 120}, true, "h264", "pcm_s16le 48000 Hz stereo"),
        P(2, {160, 120}, true, "h264", "pcm_s16le 48000 Hz stereo")},
       {{false, true}, {false, true}},
       false},
  };
  for (const auto& c : cases) {
    auto plans = plan_join_parts(c.probes);
    ASSERT_EQ(plans.size(), c.reencode.size()) << c.label;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      EXPECT_EQ(plans[i].reencode, c.reencode[i].first) << c.label << " part " << i;
      EXPECT_EQ(plans[i].reencode_audio, c.reencode[i].second) << c.label << " part " << i;
      EXPECT_EQ(plans[i].retime, c.retime) << c.label << " part " << i;
    }
  }
  JoinPartPlan sound{false, false, true, {160, 120}, true};
  auto args = join_part_args("/r/s.webm", "/r/o.part1.mp4", sound);
  const std::vector<std::string> tail = {"-c:v",  "copy", "-c:a", "aac", "-ar",
                                         "48000", "-ac",  "2",    "-y",  "/r/o.part1.mp4"};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), args.end() - tail.size()))
      << json::compact(Json(args));
}

TEST(StreamFormats, ReadFromTheBanner) {
  const std::string banner =
      "Input #0, matroska,webm, from 'a.webm':\n"
      "  Stream #0:0: Video: vp9 (Profile 0), yuv420p(tv), 640x360, SAR 1:1 DAR 16:9, 15 fps\n"
      "  Stream #0:1: Audio: opus, 48000 Hz, stereo, fltp (default)\n";
  auto formats = parse_stream_formats(banner);
  EXPECT_EQ(formats.size, (std::pair{640u, 360u}));
  EXPECT_EQ(formats.video_codec, "vp9");
  EXPECT_EQ(formats.audio_format, "opus 48000 Hz stereo");
  auto silent = parse_stream_formats(
      "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 160x120\n");
  EXPECT_EQ(silent.video_codec, "h264");
  EXPECT_EQ(silent.audio_format, "");
  // The frame rate and the time base, whatever follows them.
  EXPECT_EQ(formats.video_timing, "15 fps");
  EXPECT_EQ(parse_stream_formats("  Stream #0:0[0x1](und): Video: h264 (Constrained Baseline) "
                                 "(avc1 / 0x31637661), yuv420p(progressive), 160x120 [SAR 1:1 "
                                 "DAR 4:3], 235 kb/s, 25 fps, 25 tbr, 90k tbn (default)\n")
                .video_timing,
            "25 fps 90k tbn");
  // framecrc: the video frames counted, the sound's durations added up in
  // its time base; a line whose stream index fits no int is skipped (it
  // names no stream, not even the lowest one).
  auto decoded = parse_framecrc(
      "#tb 0: 1/45\n#media_type 0: video\n#tb 1: 1/48000\n#media_type 1: audio\n"
      "#tb -2147483648: 1/45\n#media_type -2147483648: video\n#tb 1e300: 1/1\n"
      "0,          0,          0,        1,      416, 0x1\n"
      "1,          0,          0,      960,     3840, 0x2\n"
      "1e300, 0, 0, 1, 100, 0x0\n"
      "0,          3,          3,        1,      416, 0x3\n"
      "1,        960,        960,      960,     3840, 0x4\n");
  EXPECT_EQ(decoded.video_frames, 2u);
  EXPECT_DOUBLE_EQ(decoded.audio_seconds, 0.04);
}

// Segments whose codecs differ (VP9 of two sizes, as the page's recorder
// writes them; a silent segment before one with Opus sound), that the
// concatenation would mistime (two frame rates, so two track time scales;
// one rate under two time scales) or that MP4 cannot hold (two identical
// VP8 WebM files): the joined file decodes whole, picture and sound, and
// every part keeps its length.
TEST(ConcatDrive, SegmentsOfOtherCodecsOrTimingsJoinIntoAFileThatDecodesWhole) {
  struct Case {
    std::string label;
    std::optional<SegmentSpec> first, second;  // none: the VP8 capture
    std::string extension;
    double video_seconds, audio_seconds;
  };
  const Case cases[] = {
      {"VP9 of 640x360 then 1280x720", SegmentSpec{640, 360, 5, 5}, SegmentSpec{1280, 720, 6, 6},
       ".webm", 11, 11},
      {"a silent segment then one with Opus", SegmentSpec{160, 120, 2, std::nullopt},
       SegmentSpec{160, 120, 2, 2}, ".webm", 4, 4},
      {"30 and 25 fps", SegmentSpec{160, 120, 4, 4, 30}, SegmentSpec{160, 120, 4, 4, 25}, ".mp4", 8,
       8},
      {"15 fps in time scales 15360 and 90000", SegmentSpec{160, 120, 3, 3},
       SegmentSpec{160, 120, 3, 3, 15, 90000}, ".mp4", 6, 6},
      {"two identical VP8 segments", std::nullopt, std::nullopt, ".webm", 4, 4},
  };
  for (const auto& c : cases) {
    PrivateHome home;
    const fs::path rec = home.recordings();
    const std::vector<fs::path> segments = {rec / ("a" + c.extension), rec / ("b" + c.extension)};
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& spec = i == 0 ? c.first : c.second;
      if (spec) {
        testing::make_segment(segments[i], *spec);
      } else {
        fs::create_directories(rec);
        fs::copy_file(testing::make_media(home.root() / "media", testing::Media::WebmVp8Opus),
                      segments[i]);
      }
    }
    Driver d(home.env());
    auto reply = d.call(cmd("concat_recording_segments", concat_args(segments, "j")));
    EXPECT_EQ(d.finish(), 0);
    ASSERT_TRUE(reply["ok"].is_object()) << c.label << ": " << json::compact(reply);
    const fs::path out = rec / "j.mp4";
    EXPECT_NEAR(decoded_seconds(out, "0:v:0"), c.video_seconds, 0.3) << c.label;
    EXPECT_NEAR(decoded_seconds(out, "0:a:0"), c.audio_seconds, 0.3) << c.label;
    EXPECT_EQ(folder_names(rec), (std::vector<std::string>{"j.mp4"})) << c.label;
  }
}

// Seconds of sound that a full decode of `file` gives (its samples).
double decoded_sound(const fs::path& file) {
  auto out = process::run(kFfmpeg,
                          {"-v", "error", "-i", file.string(), "-map", "0:a:0", "-c:a", "pcm_s16le",
                           "-f", "framecrc", "-"},
                          {process::Stdio::Pipe, process::Stdio::Null});
  return out && out->exit_code == 0 ? parse_framecrc(out->out).audio_seconds : 0;
}

// Segments as the page's recorder writes them whose sound ends before their
// picture, or whose timestamps jump ahead (a recorder that stalled): all
// their sound is in the joined file, and the silence between is no sound
// that fails to decode.
TEST(ConcatDrive, SegmentsWhoseSoundEndsEarlyOrStallsAreJoined) {
  using testing::CaptureSpec;
  struct Case {
    std::string label;
    CaptureSpec first, second;
    double video, sound;  // the joined file's picture (to its end) and decoded sound
  };
  const Case cases[] = {
      {"sound shorter than the picture", {12, 4}, {6, 6}, 18, 10},
      {"a stall of 7 s in the first", {8, 8, false, 0, 3, 7}, {6, 6}, 21, 14},
  };
  for (const auto& c : cases) {
    PrivateHome home;
    const fs::path rec = home.recordings();
    const std::vector<fs::path> segments = {rec / "a.webm", rec / "b.webm"};
    testing::make_capture(segments[0], c.first);
    testing::make_capture(segments[1], c.second);
    Driver d(home.env());
    auto reply = d.call(cmd("concat_recording_segments", concat_args(segments, "j")));
    EXPECT_EQ(d.finish(), 0);
    if (!reply["ok"].is_object()) {
      ADD_FAILURE() << c.label << ": " << error_of(reply);
      continue;
    }
    const fs::path out = rec / "j.mp4";
    EXPECT_NEAR(probe_stream_duration(kFfmpeg, out, "0:v:0").value_or(0), c.video, 0.3) << c.label;
    EXPECT_NEAR(decoded_sound(out), c.sound, 0.3) << c.label;
    EXPECT_EQ(folder_names(rec), (std::vector<std::string>{"j.mp4"})) << c.label;
  }
}

// Twenty thousand damaged bytes in the middle of the last segment: FFmpeg's
// concatenation stops there, says "Invalid data found when processing
// input" and exits 0. The joined file is decoded, found short of what the
// parts decode, and refused; the segments stay as they were.
TEST(ConcatDrive, AConcatThatStopsOnInvalidDataIsRefused) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  const std::vector<fs::path> segments = {rec / "a.mp4", rec / "b.mp4"};
  for (const auto& s : segments) testing::make_segment(s, {160, 120, 4, 4});
  std::string bytes = testing::read_file(segments[1]);
  ASSERT_GT(bytes.size(), 60'000u);
  std::mt19937 noise(28);
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 20'000; ++i)
    bytes[i] = static_cast<char>(noise());
  testing::write_file(segments[1], bytes);
  const auto before = folder_names(rec);

  Driver d(home.env());
  auto err = error_of(d.call(cmd("concat_recording_segments", concat_args(segments, "j"))));
  EXPECT_EQ(d.finish(), 0);
  const std::string n = "\\d+", s = "\\d+\\.\\d\\d";
  EXPECT_TRUE(std::regex_match(
      err, std::regex("Segment join stopped on invalid data: " + n + " of " + n +
                      " video frames and " + s + "s of " + s + "s of sound decode — refusing it")))
      << err;
  EXPECT_EQ(folder_names(rec), before);
  EXPECT_EQ(testing::read_file(segments[1]), bytes);
}

// Different sizes, a segment without sound, sound that outlasts its picture
// and a name with an apostrophe, joined by the real FFmpeg. (The parts are
// concatenated by stream copy, so the re-encoded H.264 part joins only
// H.264 neighbours.)
TEST(ConcatDrive, JoinsMixedSegmentsIntoOneFileAndRemovesThem) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  const std::vector<fs::path> segments = {rec / "seg-0.mp4", rec / "seg-1.mp4",
                                          rec / "it's seg-2.mp4"};
  testing::make_segment(segments[0], {320, 240, 2, 3});  // a second of sound past the picture
  testing::make_segment(segments[1], {160, 120, 2, std::nullopt});
  testing::make_segment(segments[2], {320, 240, 2.5, 2.5});

  Driver d(home.env());
  auto reply = d.call(cmd("concat_recording_segments", concat_args(segments, "joined")));
  const fs::path out = rec / "joined.mp4";
  ASSERT_TRUE(reply["ok"].is_object()) << json::compact(reply);
  EXPECT_EQ(reply["ok"]["path"], out.string());
  EXPECT_NEAR(reply["ok"]["audioOnlySeconds"].get<double>(), 1.0, 0.1);
  EXPECT_EQ(json::compact(reply["ok"]).find("\"path\""), 1u);  // declared key order
  EXPECT_EQ(d.finish(), 0);

  EXPECT_EQ(folder_names(rec), (std::vector<std::string>{"joined.mp4"}));
  EXPECT_EQ(probe_video_size(kFfmpeg, out), (std::pair{320u, 240u}));
  auto video = probe_stream_duration(kFfmpeg, out, "0:v:0");
  ASSERT_TRUE(video);
  EXPECT_GE(*video, 6.3);
  EXPECT_LE(*video, 7.8);
  EXPECT_TRUE(probe_stream_duration(kFfmpeg, out, "0:a:0"));
  EXPECT_TRUE(printed(d, "SEGMENTS_JOINED: 3 segments -> " + out.string() + " ("));

  std::size_t join_pings = 0, video_progress = 0;
  for (const auto& e : d.events()) {
    ASSERT_EQ(e["event"], "combine-progress");
    if (e["payload"]["stage"] == "join") {
      EXPECT_EQ(json::compact(e["payload"]), R"({"stage":"join","percent":null,"seconds":0.0})");
      ++join_pings;
    } else {
      EXPECT_EQ(e["payload"]["stage"], "video");  // the re-encoded segment
      ++video_progress;
    }
  }
  // Probes of the command (2) and the join (3), the copied parts (2), the
  // list, the sum (3), the output, the gap measure (2).
  EXPECT_EQ(join_pings, 14u);
  EXPECT_GE(video_progress, 1u);
}

// A join re-sent with the same output name while the first still runs (a
// page retry) is refused before it writes anything: the first join's file
// and the second's segments stay.
TEST(ConcatDrive, ASecondJoinOntoANameBeingJoinedIsRefused) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  const std::vector<fs::path> first = {rec / "a0.webm", rec / "a1.webm", rec / "a2.webm"};
  const std::vector<fs::path> second = {rec / "b0.mp4", rec / "b1.mp4"};
  testing::make_segment(first[0], {320, 240, 3, 3});
  testing::make_segment(first[1], {160, 120, 3, 3});
  testing::make_segment(first[2], {320, 240, 3, 3});
  for (const auto& s : second) testing::make_segment(s, {});
  const fs::path output = rec / "retry.mp4";
  Driver d(home.env());
  d.send(cmd("concat_recording_segments", concat_args(first, "retry")));
  // The first join is writing once its first part file exists.
  const auto until = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(60));
  while (!fs::exists(join_part_path(output, 0)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(join_part_path(output, 0)));
  d.send(cmd("concat_recording_segments", concat_args(second, "retry")));
  Json replies[2] = {d.reply(), d.reply()};
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(replies[0]["err"], "Output path is being written by another task: " + output.string())
      << replies[0];
  ASSERT_TRUE(replies[1].contains("ok")) << replies[1];
  EXPECT_EQ(replies[1]["ok"]["path"], output.string());
  EXPECT_NEAR(decoded_seconds(output, "0:v:0"), 9.0, 0.5);
  for (const auto& s : first) EXPECT_FALSE(fs::exists(s)) << s;
  for (const auto& s : second) EXPECT_TRUE(fs::exists(s)) << s << ": the refused join's segment";
  EXPECT_EQ(folder_names(rec), (std::vector<std::string>{"b0.mp4", "b1.mp4", "retry.mp4"}));
}

TEST(ConcatDrive, RefusalsLeaveTheSegmentsAsTheyWere) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  testing::make_segment(rec / "a.mp4", {});
  testing::make_segment(rec / "b.mp4", {});
  testing::write_file(rec / "x.part1.mp4", testing::read_file(rec / "b.mp4"));
  testing::write_file(rec / "x.segments.txt", testing::read_file(rec / "b.mp4"));
  testing::write_file(rec / "notes.mp4", "not a video");
  testing::write_file(home.root() / "outside.mp4", testing::read_file(rec / "a.mp4"));
  fs::create_symlink(home.root() / "outside.mp4", rec / "link.mp4");
  const std::string collides = "Output path collides with a segment or a temporary file: ";
  struct Case {
    std::vector<fs::path> segments;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {{rec / "a.mp4"}, "one", "concat needs at least two segments"},
      {{rec / "a.mp4", home.root() / "outside.mp4"},
       "out",
       "Recording input is not an allowed file: " + (home.root() / "outside.mp4").string()},
      {{rec / "a.mp4", rec / "b.mp4"}, "sub\\dir", "Unsafe recording filename: sub\\dir"},
      {{rec / "a.mp4", rec / "b.mp4"}, "b", collides + (rec / "b.mp4").string()},
      {{rec / "a.mp4", rec / "x.part1.mp4"}, "x.webm", collides + (rec / "x.part1.mp4").string()},
      {{rec / "x.segments.txt", rec / "a.mp4"}, "x", collides + (rec / "x.segments.txt").string()},
      {{rec / "a.mp4", rec / "b.mp4"},
       "link",
       "Output path is a symbolic link: " + (rec / "link.mp4").string()},
      {{rec / "a.mp4", rec / "notes.mp4"},
       "sized",
       "a segment's video size could not be measured ([Some((160, 120)), None]) — refusing the "
       "join"},
  };
  const auto before = folder_names(rec);
  Driver d(home.env());
  for (const auto& c : cases) {
    EXPECT_EQ(d.call(cmd("concat_recording_segments", concat_args(c.segments, c.name)))["err"],
              c.error);
    EXPECT_EQ(folder_names(rec), before) << c.name;
  }
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(testing::read_file(rec / "x.part1.mp4"), testing::read_file(rec / "b.mp4"));

  // Too few segments is the first check, before FFmpeg is looked for.
  auto env = home.env();
  env["PATH"] = "";
  Driver without(env, home.root());
  EXPECT_EQ(
      without.call(cmd("concat_recording_segments", concat_args({rec / "a.mp4"}, "one")))["err"],
      "concat needs at least two segments");
  EXPECT_TRUE(without
                  .call(cmd("concat_recording_segments",
                            concat_args({rec / "a.mp4", rec / "b.mp4"}, "two")))["err"]
                  .get<std::string>()
                  .starts_with("Failed to get FFmpeg path: FFmpeg binary not found."));
  EXPECT_EQ(without.finish(), 0);
}

// The real FFmpeg behind a wrapper that spoils the concatenation: cut to one
// second, or replaced by twelve seconds of picture. Both duration checks
// refuse the join and only the segments remain.
TEST(ConcatDrive, DurationChecksRefuseAJoinThatLostOrInventedVideo) {
  struct Case {
    std::string spoil;
    double segment_seconds;
    std::string pattern;
  };
  const std::string n = "\\d+\\.\\d\\d";
  const Case cases[] = {
      {R"(/usr/bin/ffmpeg -v error -i "$last" -t 1 -c copy -y "$last.cut.mp4" && mv "$last.cut.mp4" "$last")",
       3.5, "Segment join produced " + n + "s of video from " + n + "s of segments — refusing it"},
      {R"(/usr/bin/ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=15 -t 12 -c:v libx264 -preset ultrafast -y "$last")",
       2,
       "Segment join produced " + n + "s of video from " + n + "s of segments plus " + n +
           "s of dead-capture gaps — refusing it"},
      // The second half of the joined file zeroed: the container still
      // holds twelve seconds, less than five of them decode.
      {R"(size=$(stat -c %s "$last") && truncate -s $((size * 4 / 10)) "$last" && truncate -s $size "$last")",
       6, "Segment join produced " + n + "s of video from " + n + "s of segments — refusing it"},
      // A second and a half of picture lost: less than the old allowance
      // of five seconds, more than the seams of two parts explain.
      {R"(/usr/bin/ffmpeg -v error -i "$last" -t 5.5 -c copy -y "$last.cut.mp4" && mv "$last.cut.mp4" "$last")",
       3.5, "Segment join produced " + n + "s of video from " + n + "s of segments — refusing it"},
      // The picture whole, the sound cut to four of its six seconds.
      {R"(/usr/bin/ffmpeg -v error -i "$last" -t 4 -i "$last" -map 0:v -map 1:a -c copy -y "$last.cut.mp4" && mv "$last.cut.mp4" "$last")",
       3, "Segment join produced " + n + "s of sound from " + n + "s of segments — refusing it"},
  };
  for (const auto& c : cases) {
    PrivateHome home;
    const fs::path rec = home.recordings();
    const fs::path work = home.root() / "work";
    testing::write_script(work / "binaries/linux/ffmpeg",
                          "for a in \"$@\"; do last=\"$a\"; done\n"
                          "/usr/bin/ffmpeg \"$@\" || exit $?\n"
                          "case \" $* \" in *\" concat \"*) " +
                              c.spoil + " ;; esac\n");
    testing::make_segment(rec / "a.mp4", {160, 120, c.segment_seconds, c.segment_seconds});
    testing::make_segment(rec / "b.mp4", {160, 120, c.segment_seconds, c.segment_seconds});
    const auto before = folder_names(rec);
    Driver d(home.env(), work);
    auto err = error_of(
        d.call(cmd("concat_recording_segments", concat_args({rec / "a.mp4", rec / "b.mp4"}, "o"))));
    EXPECT_TRUE(std::regex_match(err, std::regex(c.pattern))) << err;
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(folder_names(rec), before);
  }
}

}  // namespace
}  // namespace qxr::video
