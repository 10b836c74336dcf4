#include "video/media_recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "recordings/claim.h"
#include "video/ffmpeg.h"
#include "video/segment_join.h"
#include "video/support.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;
using testing::cmd;
using testing::Driver;
using testing::Media;
using testing::PrivateHome;

std::vector<std::string> telemetry(Driver& d) {
  std::vector<std::string> out;
  for (const auto& e : d.events())
    if (e["event"] == "encoder-telemetry") out.push_back(json::compact(e["payload"]));
  return out;
}

std::size_t progress_events(Driver& d) {
  std::size_t n = 0;
  for (const auto& e : d.events()) {
    if (e["event"] != "combine-progress") continue;
    EXPECT_EQ(e["payload"]["stage"], "video");
    ++n;
  }
  return n;
}

bool printed(Driver& d, const std::string& line) {
  auto console = d.console();
  return std::find(console.begin(), console.end(), line) != console.end();
}

bool printed_prefix(Driver& d, const std::string& prefix) {
  for (const auto& line : d.console())
    if (line.starts_with(prefix)) return true;
  return false;
}

Json combine_args(const fs::path& video, const fs::path& audio, const std::string& name,
                  Json copy = nullptr, Json duration = 2.0) {
  return Json{{"videoPath", video.string()},
              {"audioPath", audio.string()},
              {"outputFilename", name},
              {"durationSeconds", duration},
              {"copyCodecs", copy}};
}

Json concat_args_of(const std::vector<fs::path>& segments, const std::string& name) {
  Json paths = Json::array();
  for (const auto& s : segments) paths.push_back(s.string());
  return Json{{"segmentPaths", paths}, {"outputFilename", name}};
}

const char* kStream = R"({"encoder":"stream-copy","fallback":false})";
const char* kX264 = R"({"encoder":"libx264","fallback":false})";
const char* kFallback = R"({"encoder":"libx264-fallback","fallback":true})";

TEST(CombineDrive, RemuxesARecorderCaptureByStreamCopy) {
  PrivateHome home;
  auto webm = testing::make_media(home.recordings(), Media::WebmVp9Opus);
  Driver d(home.env());
  auto reply = d.call(cmd("combine_audio_video", combine_args(webm, webm, "meeting.webm", true)));
  const fs::path out = home.recordings() / "meeting.mp4";
  EXPECT_EQ(reply["ok"], out.string());
  EXPECT_EQ(telemetry(d), (std::vector<std::string>{kStream}));
  EXPECT_GE(progress_events(d), 2u);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_TRUE(printed(d, "✓ Stream-copy remux complete: " + out.string()));
  EXPECT_TRUE(printed(d, "ENCODER_TELEMETRY: encoder=stream-copy fallback=false"));
  EXPECT_TRUE(printed(d, "Output will be saved to: " + out.string()));
  EXPECT_NEAR(*probe_stream_duration("/usr/bin/ffmpeg", out, "0:v:0"), 2.0, 0.2);
  EXPECT_NEAR(*probe_stream_duration("/usr/bin/ffmpeg", out, "0:a:0"), 2.0, 0.2);
}

TEST(CombineDrive, Vp8CannotBeCopiedAndIsEncodedWithTheSeparateAudio) {
  PrivateHome home;
  auto webm = testing::make_media(home.recordings(), Media::WebmVp8Opus);
  auto wav = testing::make_media(home.recordings(), Media::Wav);
  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = " X264 ";
  Driver d(env);
  auto reply = d.call(cmd("combine_audio_video", combine_args(webm, wav, "vp8", true)));
  const fs::path out = home.recordings() / "vp8.mp4";
  EXPECT_EQ(reply["ok"], out.string());
  EXPECT_EQ(telemetry(d), (std::vector<std::string>{kX264}));
  EXPECT_EQ(d.finish(), 0);
  EXPECT_TRUE(printed_prefix(d,
                             "Stream-copy remux failed — falling back to encode: FFmpeg failed "
                             "with exit code "));
  EXPECT_TRUE(printed(d, "Video encoder forced via QXR_VIDEO_ENCODER: libx264"));
  EXPECT_TRUE(printed_prefix(d, "Audio and video combined successfully: " + out.string() + " ("));
  EXPECT_EQ(probe_video_size("/usr/bin/ffmpeg", out), (std::pair{160u, 120u}));
  EXPECT_NEAR(*probe_stream_duration("/usr/bin/ffmpeg", out, "0:a:0"), 2.0, 0.2);
}

TEST(CombineDrive, AFailingHardwareEncoderFallsBackToSoftware) {
  PrivateHome home;
  auto mp4 = testing::make_media(home.recordings(), Media::Mp4H264Aac);
  auto wav = testing::make_media(home.recordings(), Media::Wav);
  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "nvenc";
  Driver d(env);
  auto reply = d.call(cmd("combine_audio_video", combine_args(mp4, wav, "hw", false, nullptr)));
  EXPECT_EQ(reply["ok"], (home.recordings() / "hw.mp4").string());
  EXPECT_EQ(telemetry(d),
            (std::vector<std::string>{R"({"encoder":"h264_nvenc","fallback":false})", kFallback}));
  EXPECT_EQ(d.finish(), 0);
  EXPECT_TRUE(printed_prefix(d,
                             "Hardware encode (h264_nvenc) failed — falling back to libx264: "
                             "FFmpeg failed with exit code "));
  // Without a duration the events carry no percentage.
  for (const auto& e : d.events())
    if (e["event"] == "combine-progress") {
      EXPECT_TRUE(e["payload"]["percent"].is_null());
    }
}

TEST(CombineDrive, ProbesChooseSoftwareWhenNoHardwareEncoderWorks) {
  PrivateHome home;
  auto picture = testing::make_media(home.recordings(), Media::WebmNoAudio);
  auto wav = testing::make_media(home.recordings(), Media::Wav);
  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "VAAPI";  // names no encoder: ignored, the probes run
  Driver d(env);
  auto reply = d.call(cmd("combine_audio_video", combine_args(picture, wav, "probed")));
  EXPECT_EQ(reply["ok"], (home.recordings() / "probed.mp4").string());
  EXPECT_EQ(telemetry(d), (std::vector<std::string>{kX264}));
  EXPECT_EQ(d.finish(), 0);
  EXPECT_TRUE(printed(
      d, "Ignoring unknown QXR_VIDEO_ENCODER value: \"vaapi\" (expected nvenc|qsv|amf|x264)"));
  EXPECT_TRUE(printed(d, "No working hardware H.264 encoder — using libx264"));
}

TEST(CombineDrive, ACaptureCutShortStillGivesAFile) {
  PrivateHome home;
  auto cut = testing::make_media(home.recordings(), Media::WebmCutShort);
  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "cpu";
  Driver d(env);
  auto reply = d.call(cmd("combine_audio_video", combine_args(cut, cut, "cut", true, 3.0)));
  ASSERT_TRUE(reply["ok"].is_string()) << json::compact(reply);
  EXPECT_EQ(d.finish(), 0);
  const fs::path out = reply["ok"].get<std::string>();
  EXPECT_GT(fs::file_size(out), 0u);
  auto seconds = probe_stream_duration("/usr/bin/ffmpeg", out, "0:v:0");
  ASSERT_TRUE(seconds);
  EXPECT_GT(*seconds, 0.5);
  EXPECT_LT(*seconds, 3.0);
}

double seconds_of(const fs::path& file, const char* selector) {
  return probe_stream_duration("/usr/bin/ffmpeg", file, selector).value_or(0);
}

// What a combine made of a capture: its picture's and sound's seconds and
// its picture's size.
struct Combined {
  double video = 0, audio = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

// Combines `capture`, made in a home of its own, with a meeting's WAV of
// `wav_seconds` (none: the capture is its own audio), by the libx264
// encode or by copy, and measures the file; a failed combine is the case's
// failure, named by `label`.
std::optional<Combined> combine_capture(const std::string& label,
                                        const testing::CaptureSpec& capture,
                                        std::optional<double> wav_seconds, bool copy) {
  PrivateHome home;
  const fs::path video = home.recordings() / "capture.webm";
  testing::make_capture(video, capture);
  fs::path audio = video;
  if (wav_seconds) {
    audio = home.recordings() / "meeting.wav";
    testing::make_wav(audio, *wav_seconds);
  }
  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  Driver d(env);
  auto reply = d.call(
      cmd("combine_audio_video", combine_args(video, audio, "out", copy, capture.video_seconds)));
  EXPECT_EQ(d.finish(), 0) << label;
  if (!reply["ok"].is_string()) {
    ADD_FAILURE() << label << ": " << json::compact(reply);
    return std::nullopt;
  }
  const fs::path out = reply["ok"].get<std::string>();
  return Combined{seconds_of(out, "0:v:0"), seconds_of(out, "0:a:0"),
                  probe_video_size("/usr/bin/ffmpeg", out)};
}

// Captures whose picture and sound differ in length, shaped as the page's
// recorder writes them (no duration, no index; a late first frame; a stall
// in the timestamps), combined with their own sound or with a meeting's
// WAV, by encode and by copy: each is delivered with what FFmpeg makes of
// it. Nothing is cut, by encode or by copy: a screen share that ended
// before the meeting keeps the meeting's whole sound, and sound that stopped
// early the whole picture, as the inputs go once the file is made.
TEST(CombineDrive, PictureAndSoundOfDifferentLengthsAreDelivered) {
  using testing::CaptureSpec;
  struct Case {
    std::string label;
    CaptureSpec capture;
    std::optional<double> wav_seconds;  // none: the capture is its own audio
    bool copy;
    double video, audio;  // the combined file's
  };
  const Case cases[] = {
      {"screen share ended, encode", {8, 20}, std::nullopt, false, 8, 20},
      {"screen share ended, copy", {8, 20}, std::nullopt, true, 8, 20},
      {"sound stopped early, encode", {20, 8}, std::nullopt, false, 20, 8},
      {"sound stopped early, copy", {20, 8}, std::nullopt, true, 20, 8},
      {"screen share without sound, meeting WAV, encode", {8, std::nullopt}, 20, false, 8, 20},
      {"screen share without sound, meeting WAV, copy", {8, std::nullopt}, 20, true, 8, 20},
      {"meeting WAV stopped early, encode", {20, std::nullopt}, 8, false, 20, 8},
      {"meeting WAV stopped early, copy", {20, std::nullopt}, 8, true, 20, 8},
      {"VP8 starting late, encode", {8, 20, true, 1.5}, std::nullopt, false, 9.5, 20},
      {"VP8 starting late, copy falls back to encode",
       {8, 20, true, 1.5},
       std::nullopt,
       true,
       9.5,
       20},
      {"a stall of 6 s, encode", {12, 12, false, 0, 4, 6}, std::nullopt, false, 18, 18},
      {"a stall of 6 s, copy", {12, 12, false, 0, 4, 6}, std::nullopt, true, 18, 18},
  };
  for (const auto& c : cases)
    if (auto made = combine_capture(c.label, c.capture, c.wav_seconds, c.copy)) {
      EXPECT_NEAR(made->video, c.video, 0.3) << c.label;
      EXPECT_NEAR(made->audio, c.audio, 0.3) << c.label;
    }
}

// A shared window may be of any size, and no H.264 encoder takes a picture
// of an odd width or height: the encode pads it to even with a black edge,
// with a meeting's WAV, with the capture's own sound, and where a copy (of
// VP8, which MP4 cannot hold) falls back to the encode.
TEST(CombineDrive, AWindowOfOddSizeIsEncodedWithABlackEdge) {
  using testing::CaptureSpec;
  struct Case {
    std::string label;
    CaptureSpec capture;
    bool meeting_wav;
    bool copy;
    std::pair<unsigned, unsigned> size;  // the combined file's
  };
  const Case cases[] = {
      {"odd width and height, meeting WAV",
       {3, std::nullopt, false, 0, 0, 0, 2, "161x121"},
       true,
       false,
       {162, 122}},
      {"odd height, own sound", {3, 3, false, 0, 0, 0, 2, "160x121"}, false, false, {160, 122}},
      {"odd width, VP8 copy falls back to encode",
       {3, 3, true, 0, 0, 0, 2, "161x120"},
       false,
       true,
       {162, 120}},
  };
  for (const auto& c : cases)
    if (auto made = combine_capture(c.label, c.capture,
                                    c.meeting_wav ? std::optional(3.0) : std::nullopt, c.copy)) {
      EXPECT_EQ(made->size, c.size) << c.label;
      EXPECT_NEAR(made->video, 3, 0.3) << c.label;
      EXPECT_NEAR(made->audio, 3, 0.3) << c.label;
    }
}

// The combined file's sound is the audio file's, whatever sound the capture
// holds of its own: a capture with a stereo track (FFmpeg's own pick would
// be the track with more channels) and one with none, with a mono WAV of
// the meeting, by encode and by copy.
TEST(CombineDrive, TheSoundIsTheAudioFilesWhateverTheCaptureHolds) {
  using testing::CaptureSpec;
  struct Case {
    std::string label;
    CaptureSpec capture;
    bool copy;
  };
  const Case cases[] = {
      {"own stereo sound, encode", {4, 4}, false},
      {"own stereo sound, copy", {4, 4}, true},
      {"no sound track, encode", {4, std::nullopt}, false},
      {"no sound track, copy", {4, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    PrivateHome home;
    const fs::path video = home.recordings() / "capture.webm";
    const fs::path wav = home.recordings() / "meeting.wav";
    testing::make_capture(video, c.capture);
    testing::make_wav(wav, 4);
    auto env = home.env();
    env["QXR_VIDEO_ENCODER"] = "x264";
    Driver d(env);
    auto reply = d.call(cmd("combine_audio_video", combine_args(video, wav, "out", c.copy, 4.0)));
    EXPECT_EQ(d.finish(), 0);
    ASSERT_TRUE(reply["ok"].is_string()) << c.label << ": " << json::compact(reply);
    const fs::path out = reply["ok"].get<std::string>();
    const auto formats = probe_stream_formats("/usr/bin/ffmpeg", out);
    EXPECT_EQ(formats.audio_format, "aac 48000 Hz mono") << c.label;
    EXPECT_NEAR(seconds_of(out, "0:a:0"), 4, 0.3) << c.label;
    EXPECT_NEAR(seconds_of(out, "0:v:0"), 4, 0.3) << c.label;
  }
}

TEST(CombineDrive, RefusalsComeBeforeAnyFfmpegRun) {
  PrivateHome home;
  auto webm = testing::make_media(home.recordings(), Media::WebmVp9Opus);
  testing::write_file(home.root() / "outside.webm", testing::read_file(webm));
  const std::string missing = (home.recordings() / "missing.wav").string();
  const std::string outside = (home.root() / "outside.webm").string();
  const std::string p = "invalid args `";
  const std::string c = "` for command `combine_audio_video`: ";
  auto with = [&](const char* key, Json value) {
    return testing::with_member(combine_args(webm, webm, "refused", true), key, std::move(value));
  };
  const Json discarded = Json::value_t::discarded;
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {with("audioPath", missing), "Recording input not found: " + missing},
      {with("videoPath", outside), "Recording input is not an allowed file: " + outside},
      {with("videoPath", home.recordings().string()),
       "Recording input is not an allowed file: " + home.recordings().string()},
      {with("outputFilename", "sub/name"), "Unsafe recording filename: sub/name"},
      {with("outputFilename", "../name"), "Unsafe recording filename: ../name"},
      {with("videoPath", discarded),
       p + "videoPath" + c + "command combine_audio_video missing required key videoPath"},
      {with("outputFilename", 3),
       p + "outputFilename" + c + "invalid type: integer `3`, expected a string"},
      {with("durationSeconds", "2"),
       p + "durationSeconds" + c + "invalid type: string \"2\", expected f64"},
      {with("copyCodecs", 1),
       p + "copyCodecs" + c + "invalid type: integer `1`, expected a boolean"},
  };
  Driver d(home.env());
  for (const auto& k : cases) EXPECT_EQ(d.call(cmd("combine_audio_video", k.args))["err"], k.error);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_TRUE(d.events().empty());
  EXPECT_FALSE(fs::exists(home.recordings() / "refused.mp4"));
}

TEST(CombineDrive, AnOutputThatIsAnInputOrALinkIsRefusedBeforeFfmpegRuns) {
  struct Case {
    std::string label;
    bool downloads_behind_link;
    std::string video, audio;  // files in the (real) recordings folder
    std::string output_name;
    std::string expected_output;  // the file the error names
    std::string error_prefix;
  };
  const std::string collides = "Output path collides with an input file: ";
  const Case cases[] = {
      {"video", false, "meeting.mp4", "tone.wav", "meeting", "meeting.mp4", collides},
      {"audio", false, "capture.webm", "talk.mp4", "talk.webm", "talk.mp4", collides},
      {"linked downloads", true, "meeting.mp4", "tone.wav", "meeting", "meeting.mp4", collides},
      {"output link", false, "capture.webm", "tone.wav", "linked", "linked.mp4",
       "Output path is a symbolic link: "},
  };
  for (const auto& k : cases) {
    PrivateHome home;
    // With the link, Downloads is elsewhere and the inputs are named by
    // their real paths while the output goes through the link.
    fs::path recordings = home.recordings();
    if (k.downloads_behind_link) {
      fs::create_directories(home.root() / "real-downloads");
      fs::create_directory_symlink(home.root() / "real-downloads", home.home() / "Downloads");
      recordings = home.root() / "real-downloads" / "QuorvellaAI" / "Recordings";
    }
    auto mp4 = testing::make_media(home.root() / "media", Media::Mp4H264Aac);
    auto wav = testing::make_media(home.root() / "media", Media::Wav);
    auto webm = testing::make_media(home.root() / "media", Media::WebmVp9Opus);
    auto source = [&](const std::string& name) {
      if (name.ends_with(".wav")) return wav;
      return name.ends_with(".mp4") ? mp4 : webm;
    };
    testing::write_file(recordings / k.video, testing::read_file(source(k.video)));
    testing::write_file(recordings / k.audio, testing::read_file(source(k.audio)));
    const fs::path outside = home.root() / "outside.mp4";
    testing::write_file(outside, "precious");
    fs::create_symlink(outside, recordings / "linked.mp4");
    const std::string video_bytes = testing::read_file(recordings / k.video);
    const std::string audio_bytes = testing::read_file(recordings / k.audio);

    Driver d(home.env());
    auto reply =
        d.call(cmd("combine_audio_video", combine_args(recordings / k.video, recordings / k.audio,
                                                       k.output_name, true, 2.0)));
    EXPECT_EQ(reply["err"], k.error_prefix + (home.recordings() / k.expected_output).string())
        << k.label;
    EXPECT_EQ(d.finish(), 0);
    EXPECT_TRUE(d.events().empty()) << k.label;
    EXPECT_EQ(testing::read_file(recordings / k.video), video_bytes) << k.label;
    EXPECT_EQ(testing::read_file(recordings / k.audio), audio_bytes) << k.label;
    EXPECT_EQ(testing::read_file(outside), "precious") << k.label;
  }
}

// What stands at a name that a writer writes, planted before it runs.
enum class Planted { Fifo, SymbolicLink, HardLink };

// A FIFO or a link at any name that a writer writes (a combine's output, a
// join's output, part files and segment list) is refused before anything
// runs: nothing waits on the FIFO, nothing is written through the link, the
// inputs stay and the name is free again at once.
TEST(WriterNames, AFifoOrALinkAtAnyNameAWriterWritesIsRefusedAtOnce) {
  testing::TempDir media;
  const fs::path webm = testing::make_media(media.path(), Media::WebmVp9Opus);
  const fs::path wav = testing::make_media(media.path(), Media::Wav);
  testing::make_segment(media.path() / "s0.mp4", {});
  testing::make_segment(media.path() / "s1.mp4", {});
  struct Writer {
    std::string command;
    std::string name;  // the name planted, in the recordings folder
  };
  const fs::path out = "w.mp4";
  const Writer writers[] = {
      {"combine_audio_video", "w.mp4"},
      {"combine_audio_video_and_upload", "w.mp4"},
      {"combine_dual_audio_video_and_upload", "w.mp4"},
      {"concat_recording_segments", "w.mp4"},
      {"concat_recording_segments", join_part_path(out, 0).string()},
      {"concat_recording_segments", join_part_path(out, 1).string()},
      {"concat_recording_segments", join_list_path(out).string()},
  };
  for (const auto& w : writers) {
    for (Planted planted : {Planted::Fifo, Planted::SymbolicLink, Planted::HardLink}) {
      const std::string label =
          w.command + " " + w.name + " " + std::to_string(static_cast<int>(planted));
      PrivateHome home;
      const fs::path rec = home.recordings();
      fs::create_directories(rec);
      std::vector<fs::path> inputs;
      Json args = {{"outputFilename", "w"}, {"storageApiBaseUrl", "https://localhost:1"}};
      if (w.command.starts_with("concat")) {
        for (const char* s : {"s0.mp4", "s1.mp4"}) {
          fs::copy_file(media.path() / s, rec / s);
          inputs.push_back(rec / s);
        }
        args = concat_args_of(inputs, "w");
      } else {
        fs::copy_file(webm, rec / "v.webm");
        fs::copy_file(wav, rec / "a.wav");
        inputs = {rec / "v.webm", rec / "a.wav"};
        args["videoPath"] = (rec / "v.webm").string();
        args[w.command.find("dual") != std::string::npos ? "micPath" : "audioPath"] =
            (rec / "a.wav").string();
      }
      const fs::path name = rec / w.name;
      const fs::path outside = home.root() / "outside";
      testing::write_file(outside, "precious");
      std::string expected = "Output path is not a regular file: " + name.string();
      switch (planted) {
        case Planted::Fifo:
          ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
          break;
        case Planted::SymbolicLink:
          fs::create_symlink(outside, name);
          expected = "Output path is a symbolic link: " + name.string();
          break;
        case Planted::HardLink:
          fs::create_hard_link(outside, name);
          break;
      }
      Driver d(home.env());
      d.send(cmd(w.command, args));
      Json reply;
      bool answered = true;
      try {
        reply = d.reply(std::chrono::seconds(20));
      } catch (const std::runtime_error&) {
        reply = Json{{"err", "no answer within 20 s"}};
        answered = false;
      }
      EXPECT_EQ(reply["err"], expected) << label;
      EXPECT_TRUE(recordings::OutputClaim(rec / "w.mp4").held()) << label << ": the name is free";
      EXPECT_TRUE(recordings::OutputClaim(name).held()) << label;
      EXPECT_TRUE(testing::read_file(outside) == "precious")
          << label << ": nothing written through";
      for (const auto& input : inputs) EXPECT_TRUE(fs::exists(input)) << label << " " << input;
      if (planted == Planted::Fifo) {
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(name))) << label;
      }
      if (answered) {
        EXPECT_EQ(d.finish(), 0) << label;
      } else {
        d.kill_hard();
      }
    }
  }
}

// An output name of the longest length a file name may have is claimed and
// written, by a combine and by a join, whose part and list names are cut
// short; nothing but the output is left beside the inputs.
TEST(WriterNames, OutputsOfTheLongestNameAreWritten) {
  testing::TempDir media;
  const fs::path webm = testing::make_media(media.path(), Media::WebmVp9Opus);
  testing::make_segment(media.path() / "s0.mp4", {});
  testing::make_segment(media.path() / "s1.mp4", {});
  for (const std::string command : {"combine_audio_video", "concat_recording_segments"}) {
    PrivateHome home;
    const fs::path rec = home.recordings();
    fs::create_directories(rec);
    const std::string name(251, 'o');
    Json args;
    std::vector<std::string> inputs;
    if (command == "combine_audio_video") {
      fs::copy_file(webm, rec / "v.webm");
      args = combine_args(rec / "v.webm", rec / "v.webm", name, true);
      inputs = {"v.webm"};
    } else {
      for (const char* s : {"s0.mp4", "s1.mp4"}) fs::copy_file(media.path() / s, rec / s);
      args = concat_args_of({rec / "s0.mp4", rec / "s1.mp4"}, name);
    }
    Driver d(home.env());
    Json reply = d.call(cmd(command, args));
    EXPECT_EQ(d.finish(), 0);
    const fs::path output = rec / (name + ".mp4");
    ASSERT_EQ(output.filename().string().size(), 255u);
    ASSERT_TRUE(reply.contains("ok")) << command << json::compact(reply);
    EXPECT_NEAR(probe_stream_duration("/usr/bin/ffmpeg", output, "0:v:0").value_or(0),
                command == "combine_audio_video" ? 2.0 : 4.0, 0.3)
        << command;
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(rec)) names.push_back(f.path().filename());
    std::sort(names.begin(), names.end());
    inputs.push_back(output.filename().string());
    std::sort(inputs.begin(), inputs.end());
    EXPECT_EQ(names, inputs) << command;
  }
}

TEST(CombineDrive, AMissingFfmpegIsReportedFirst) {
  PrivateHome home;
  auto env = home.env();
  env["PATH"] = "";
  Driver d(env, home.root());
  auto reply = d.call(cmd("combine_audio_video", combine_args("/nope", "/nope", "a/b")));
  const std::string err = reply["err"].get<std::string>();
  EXPECT_TRUE(
      err.starts_with("Failed to get FFmpeg path: FFmpeg binary not found. Checked paths:\n- " +
                      (home.root() / "binaries/linux/ffmpeg").string() + " (development)\n"))
      << err;
  EXPECT_TRUE(err.ends_with("\n- ffmpeg (PATH)")) << err;
  EXPECT_EQ(d.finish(), 0);
}

// A stand-in FFmpeg placed as the development candidate: what it does with
// the remux, the software encode and a hardware encode is chosen per test
// ("data" writes the real MP4 $STANDIN_MEDIA, "torn" its first 4 KiB). The
// runs that only read (probes, whose output is "-") go to the real FFmpeg.
class StandIn {
 public:
  explicit StandIn(const PrivateHome& home) : cwd_(home.root() / "work") {
    testing::write_script(cwd_ / "binaries/linux/ffmpeg", R"sh(for a in "$@"; do last="$a"; done
if [ "$last" = "-" ]; then exec /usr/bin/ffmpeg "$@"; fi
case " $* " in
  *" copy "*) m="$STANDIN_COPY" ;;
  *" libx264 "*) m="$STANDIN_X264" ;;
  *) m="$STANDIN_HW" ;;
esac
echo "out_time_us=250000"
case "$m" in
  empty) : > "$last" ;;
  data) cp "$STANDIN_MEDIA" "$last" ;;
  torn) head -c 4096 "$STANDIN_MEDIA" > "$last" ;;
  *) echo "stand-in $m failed" >&2; exit 1 ;;
esac
)sh");
  }
  const fs::path& cwd() const { return cwd_; }

 private:
  fs::path cwd_;
};

TEST(CombineDrive, OutcomesOfEachAttempt) {
  struct Case {
    std::string encoder, copy_mode, x264_mode, hw_mode;
    bool copy;
    std::string result;  // "ok" or the error text
    std::vector<std::string> events;
    std::string line;  // printed on standard output
  };
  const std::string hw_qsv = R"({"encoder":"h264_qsv","fallback":false})";
  const Case cases[] = {
      // A remux that leaves an empty file is a failed remux: the encode runs.
      {"x264",
       "empty",
       "data",
       "",
       true,
       "ok",
       {kX264},
       "Stream-copy remux failed — falling back to encode: Stream-copy remux produced an empty "
       "file"},
      {"x264", "data", "data", "", true, "ok", {kStream}, ""},
      // FFmpeg exits 0 with a torn file (a full disk): a remux that does not
      // play is a failed remux, an encode that does not play an error.
      {"x264",
       "torn",
       "data",
       "",
       true,
       "ok",
       {kX264},
       "Stream-copy remux failed — falling back to encode: Stream-copy remux does not play: it "
       "cannot be opened"},
      {"x264",
       "",
       "torn",
       "",
       false,
       "Combined file does not play: it cannot be opened",
       {kX264},
       "Combined file does not play: it cannot be opened"},
      {"x264",
       "",
       "fail",
       "",
       false,
       "FFmpeg failed with exit code 1: stand-in fail failed",
       {kX264},
       "FFmpeg failed with exit code 1: stand-in fail failed"},
      {"x264", "", "empty", "", false, "Combined file was created but is empty", {kX264}, ""},
      {"qsv",
       "",
       "fail2",
       "fail1",
       false,
       "FFmpeg failed with exit code 1: stand-in fail2 failed",
       {hw_qsv, kFallback},
       "Hardware encode (h264_qsv) failed — falling back to libx264: FFmpeg failed with exit code "
       "1: stand-in fail1 failed"},
      {"qsv", "", "data", "data", false, "ok", {hw_qsv}, ""},
  };
  for (const auto& k : cases) {
    PrivateHome home;
    StandIn standin(home);
    const fs::path webm = testing::make_media(home.recordings(), Media::WebmVp9Opus);
    const fs::path media = testing::make_media(home.root() / "media", Media::Mp4H264Aac);
    auto env = home.env();
    env["STANDIN_MEDIA"] = media.string();
    env["QXR_VIDEO_ENCODER"] = k.encoder;
    env["STANDIN_COPY"] = k.copy_mode;
    env["STANDIN_X264"] = k.x264_mode;
    env["STANDIN_HW"] = k.hw_mode;
    Driver d(env, standin.cwd());
    auto reply = d.call(cmd("combine_audio_video", combine_args(webm, webm, "out", k.copy)));
    const fs::path out = home.recordings() / "out.mp4";
    if (k.result == "ok") {
      EXPECT_EQ(reply["ok"], out.string()) << json::compact(reply);
      EXPECT_TRUE(testing::read_file(out) == testing::read_file(media));
    } else {
      EXPECT_EQ(reply["err"], k.result);
      if (k.result.starts_with("Combined file does not play")) {
        EXPECT_FALSE(fs::exists(out)) << "the torn file goes";
      }
    }
    EXPECT_EQ(telemetry(d), k.events) << k.result;
    EXPECT_EQ(d.finish(), 0);
    EXPECT_TRUE(printed(
        d, "Using FFmpeg from source: " + (standin.cwd() / "binaries/linux/ffmpeg").string()));
    if (!k.line.empty()) {
      EXPECT_TRUE(printed(d, k.line)) << k.line;
    }
  }
}

}  // namespace
}  // namespace qxr::video
