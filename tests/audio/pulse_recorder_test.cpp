// The recorder in process against the test PulseAudio server, where the
// server itself must refuse something.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "audio/recorder.h"
#include "audio/stop_upload.h"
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
