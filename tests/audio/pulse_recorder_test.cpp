// The recorder in process against the test PulseAudio server, where the
// server itself must refuse something.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/recorder.h"
#include "audio/stop_upload.h"
#include "core/process.h"
#include "fake_host.h"
#include "fixtures/pulse.h"
#include "fixtures/temp_dir.h"

namespace qxr::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The system host, except that the output device's sink is unloaded just
// before its loopback stream is built, so the server refuses the monitor.
class VanishingMonitorHost final : public platform::ForwardingAudioHost {
 public:
  explicit VanishingMonitorHost(testing::NullSink& sink)
      : ForwardingAudioHost(platform::make_system_audio_host()), sink_(sink) {}
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::AudioDevice& d, const platform::StreamConfig& c, platform::SampleFormat f,
      platform::StreamCallbacks cb) override {
    if (!d.output.empty()) {
      std::lock_guard lock(m_);
      sink_.unload();
    }
    return ForwardingAudioHost::build_input_stream(d, c, f, std::move(cb));
  }

 private:
  std::mutex m_;
  testing::NullSink& sink_;
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(PulseRecorder, AMonitorThatCannotBeRecordedWarnsAndTheMicrophoneGoesOn) {
  ASSERT_TRUE(testing::pulse_available());
  testing::NullSink sink("qxr_refused", "Refused Speakers");
  testing::DefaultSink made_default("qxr_refused");
  platform::set_audio_host(std::make_unique<VanishingMonitorHost>(sink));
  testing::TempDir dir;
  auto events = std::make_shared<testing::RecordedEvents>();
  AppHandle app(events, std::make_shared<ManagedState>());
  AudioRecorder recorder;
  testing::Tone voice(testing::kMicFeed, 440, 44100, 1);
  std::size_t threads = thread_count();

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto pair = start_dual_recording(recorder, dir / "meeting.wav", app);
  ASSERT_TRUE(pair) << pair.error().message();
  std::this_thread::sleep_for(1500ms);
  auto stopped = recorder.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stopped);
  EXPECT_NE(err.find("Audio stream error: Could not record from qxr_refused.monitor: No such "
                     "entity\n"),
            std::string::npos)
      << err;
  {
    auto seen = events->all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "dual-audio-recording-started");
    EXPECT_EQ(seen[1].first, "audio-recording-warning");
    EXPECT_EQ(seen[1].second.dump(), R"({"capture":"loopback","code":"CAPTURE_FAILED"})");
  }
  SF_INFO info{};
  SNDFILE* f = sf_open(pair->first.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_GT(info.frames, 44100 / 2);
  f = sf_open(pair->second.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.frames, 0);
  // The watchdog ends within its tick; nothing else stays open.
  for (int i = 0; i < 150 && thread_count() > threads; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(thread_count(), threads);
  platform::set_audio_host(nullptr);
}

// The WAVE channel mask of a file's format chunk (0 when there is none).
std::uint32_t channel_mask_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  for (std::size_t at = 12; at + 8 <= head.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, head.data() + at + 4, 4);
    if (head.compare(at, 4, "fmt ") == 0 && size >= 40 && at + 32 <= head.size()) {
      std::uint32_t mask = 0;
      std::memcpy(&mask, head.data() + at + 8 + 20, 4);
      return mask;
    }
    at += 8 + size + (size & 1);
  }
  return 0;
}

std::vector<float> samples_of(const fs::path& path, int& channels) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> out(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, out.data(), info.frames);
  sf_close(f);
  channels = info.channels;
  return out;
}

// A 5.1 output listed in the server's usual surround order (rears before
// the centre): each channel of the loopback file is one of the device's
// channels, in WAVE order, and the header's mask names them.
TEST(PulseRecorder, ASurroundOutputKeepsEachChannelAndItsSpeaker) {
  ASSERT_TRUE(testing::pulse_available());
  testing::PulseModule sink(
      "module-null-sink",
      {"sink_name=qxr_surround", "rate=48000", "channels=6",
       "channel_map=front-left,front-right,rear-left,rear-right,front-center,lfe",
       "sink_properties='device.description=\"Surround Speakers\"'"});
  testing::DefaultSink made_default("qxr_surround");
  testing::TempDir dir;
  // One tone per speaker: the file's mask (written by sox) is FL FR FC LFE
  // BL BR, which the player maps onto the sink's speakers by name.
  const std::vector<double> tones = {300, 500, 700, 900, 1100, 1300};
  auto tone_file = dir / "tones.wav";
  std::vector<std::string> sox_args = {
      "-n", "-r", "48000", "-c", "6", "-b", "16", tone_file.string(), "synth", "30"};
  for (double f : tones) {
    sox_args.push_back("sine");
    sox_args.push_back(std::to_string(static_cast<int>(f)));
  }
  sox_args.insert(sox_args.end(), {"vol", "0.5"});
  auto made = process::run(*process::find_in_path("sox"), sox_args);
  ASSERT_TRUE(made && made->exit_code == 0);
  auto player = process::spawn(*process::find_in_path("paplay"),
                               {"--device=qxr_surround", tone_file.string()});
  ASSERT_TRUE(player);
  auto events = std::make_shared<testing::RecordedEvents>();
  AppHandle app(events, std::make_shared<ManagedState>());
  AudioRecorder recorder;
  recorder.timing.reset_pause = 10ms;
  ::testing::internal::CaptureStdout();
  auto pair = start_dual_recording(recorder, dir / "surround.wav", app);
  ASSERT_TRUE(pair) << pair.error().message();
  std::this_thread::sleep_for(3s);
  auto stopped = recorder.stop();
  ::testing::internal::GetCapturedStdout();
  player->kill(SIGTERM);
  (void)player->wait();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(channel_mask_of(pair->second), 0x3Fu);
  int channels = 0;
  auto samples = samples_of(pair->second, channels);
  ASSERT_EQ(channels, 6);
  // A fresh null sink renders ahead, so its monitor delivers late on a
  // loaded machine: three quarters of a second is plenty.
  ASSERT_GT(samples.size(), 6u * 36000u);
  for (int c = 0; c < 6; ++c)
    EXPECT_EQ(testing::dominant_frequency(samples, 6, 48000, 12000, c), tones[c])
        << "channel " << c;
}

// A capture whose device goes while it records tells the page as a capture
// that fails at the start does; the stop still answers its file.
TEST(PulseRecorder, AnOutputRemovedMidRecordingWarnsThePage) {
  ASSERT_TRUE(testing::pulse_available());
  testing::NullSink sink("qxr_leaving", "Leaving Speakers");
  testing::DefaultSink made_default("qxr_leaving");
  testing::TempDir dir;
  auto events = std::make_shared<testing::RecordedEvents>();
  AppHandle app(events, std::make_shared<ManagedState>());
  AudioRecorder recorder;
  recorder.timing.reset_pause = 10ms;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto pair = start_dual_recording(recorder, dir / "leaving.wav", app);
  ASSERT_TRUE(pair) << pair.error().message();
  std::this_thread::sleep_for(700ms);
  sink.unload();
  auto warned = [&] { return events->count("audio-recording-warning") > 0; };
  for (int i = 0; i < 200 && !warned(); ++i) std::this_thread::sleep_for(25ms);
  auto stopped = recorder.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stopped);
  EXPECT_NE(err.find("Audio stream error: "), std::string::npos) << err;
  auto seen = events->all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "dual-audio-recording-started");
  EXPECT_EQ(seen[1].first, "audio-recording-warning");
  EXPECT_EQ(seen[1].second.dump(), R"({"capture":"loopback","code":"CAPTURE_FAILED"})");
  EXPECT_EQ(*stopped, pair->second);
}

TEST(StopAndUpload, SizeRuleAndUploadName) {
  EXPECT_EQ(
      too_small_text(511999),
      "File too small: The file size (500.00 KB) is too small. Minimum file size is 500.00 KB "
      "(500KB).");
  EXPECT_EQ(too_small_text(0),
            "File too small: The file size (0.00 KB) is too small. Minimum file size is 500.00 KB "
            "(500KB).");
  EXPECT_EQ(too_small_text(512000), std::nullopt);
  struct Case {
    std::optional<std::string> given;
    std::string file, want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/r/m_loopback.wav", "m_loopback.wav"},
      {"   ", "/r/m_loopback.wav", "m_loopback.wav"},
      {" take 1 ", "/r/m_loopback.wav", " take 1 "},
      {std::nullopt, "/r/\xff.wav", "recording.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_name(c.given, c.file), c.want) << c.file;
}

}  // namespace
}  // namespace qxr::audio
