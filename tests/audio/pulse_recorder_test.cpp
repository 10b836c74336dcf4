// The recorder in process against the test PulseAudio server, where the
// server itself must refuse something.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "audio/commands.h"
#include "audio/recorder.h"
#include "audio/stop_upload.h"
#include "auth/auth_state.h"
#include "core/process.h"
#include "dispatch/dispatch.h"
#include "fake_host.h"
#include "fixtures/pulse.h"
#include "fixtures/scoped_env.h"
#include "fixtures/small_disk.h"
#include "fixtures/temp_dir.h"
#include "fixtures/threads.h"
#include "fixtures/time_scale.h"
#include "fixtures/wait.h"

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

using testing::thread_count;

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
  testing::wait_for_state([&] { return thread_count() <= threads; }, 1500ms, 10ms);
  EXPECT_EQ(thread_count(), threads);
  platform::set_audio_host(nullptr);
}

// A chunk of a RIFF file among its first 4 KiB: its payload's offset, its
// declared size and the file's first 4 KiB; an offset of 0 when there is
// none.
struct Chunk {
  std::size_t offset = 0;
  std::uint32_t size = 0;
  std::string head;
};
Chunk chunk_of(const fs::path& path, const char* id) {
  Chunk c;
  std::ifstream in(path, std::ios::binary);
  c.head.assign(4096, '\0');
  in.read(c.head.data(), static_cast<std::streamsize>(c.head.size()));
  c.head.resize(static_cast<std::size_t>(in.gcount()));
  for (std::size_t at = 12; at + 8 <= c.head.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, c.head.data() + at + 4, 4);
    if (c.head.compare(at, 4, id) == 0) {
      c.offset = at + 8;
      c.size = size;
      return c;
    }
    at += 8 + size + (size & 1);
  }
  return c;
}

// The WAVE channel mask of a file's format chunk (0 when there is none).
std::uint32_t channel_mask_of(const fs::path& path) {
  Chunk fmt = chunk_of(path, "fmt ");
  std::uint32_t mask = 0;
  if (fmt.offset != 0 && fmt.size >= 40 && fmt.offset + 24 <= fmt.head.size())
    std::memcpy(&mask, fmt.head.data() + fmt.offset + 20, 4);
  return mask;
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
  testing::wait_for_state(warned, 5s, 25ms);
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
  EXPECT_EQ(stopped->path, pair->second);
}

std::vector<Json> warnings_with(testing::RecordedEvents& events, const std::string& code) {
  std::vector<Json> out;
  for (auto& [name, payload] : events.all())
    if (name == "audio-recording-warning" && payload.value("code", "") == code)
      out.push_back(payload);
  return out;
}

// A recorder in process, its events, and a small disk of its own.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::pulse_available());
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    recorder.timing.reset_pause = 10ms;
  }
  testing::TempDir dir;
  testing::SmallDisk disk{dir / "disk", 4u << 20};
  std::shared_ptr<testing::RecordedEvents> events = std::make_shared<testing::RecordedEvents>();
  AppHandle app{events, std::make_shared<ManagedState>()};
  AudioRecorder recorder;
};

// The disk fills while both captures write: each file ends where its write
// failed, under a header that counts what it holds, and stays so when the
// space comes back (nothing later is appended over the lost time); the page
// hears of each capture once, and the count is what the files hold.
TEST_F(FullDisk, EndsEachFileAtItsFailureAndIsReportedOncePerCapture) {
  disk.fill(300u << 10);  // about half a second of both captures
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto pair = start_dual_recording(recorder, disk.path() / "full.wav", app);
  ASSERT_TRUE(pair) << pair.error().message();
  auto until = std::chrono::steady_clock::now() + testing::scaled(6s);
  while (warnings_with(*events, "WRITE_FAILED").size() < 2 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  std::uint64_t counted = recorder.levels->samples_processed.load();
  const auto mic_size = fs::file_size(pair->first), loop_size = fs::file_size(pair->second);
  disk.empty();
  std::this_thread::sleep_for(1s);  // room for a second of both captures
  EXPECT_EQ(recorder.levels->samples_processed.load(), counted);
  ASSERT_TRUE(recorder.stop());
  std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();

  const std::string full = "No space left on device (os error 28)";
  auto failed = warnings_with(*events, "WRITE_FAILED");
  ASSERT_EQ(failed.size(), 2u) << err;
  std::set<std::string> captures;
  for (const auto& w : failed) {
    captures.insert(w.value("capture", ""));
    EXPECT_EQ(w.dump(),
              Json({{"capture", w.value("capture", "")}, {"code", "WRITE_FAILED"}, {"error", full}})
                  .dump());
  }
  EXPECT_EQ(captures, (std::set<std::string>{"loopback", "microphone"}));
  EXPECT_NE(err.find("Audio file write failed (microphone): " + full + "\n"), std::string::npos)
      << err;
  EXPECT_EQ(events->all().size(), 3u);  // the start and the two warnings

  std::uint64_t in_files = 0;
  for (const auto& [path, size] : {std::pair{pair->first, mic_size}, {pair->second, loop_size}}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(fs::file_size(path), size) << "written after the failure";
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(f, all.data(), info.frames), info.frames);
    sf_close(f);
    Chunk data = chunk_of(path, "data");
    EXPECT_EQ(data.size, static_cast<std::uint64_t>(info.frames * info.channels) * 4);
    EXPECT_EQ(data.offset + data.size, size);
    in_files += all.size();
  }
  EXPECT_GT(in_files, 0u);
  EXPECT_EQ(counted, in_files);
}

// A start on a full disk fails with the system's description and leaves no
// file that no reader could open; once there is room a start works.
TEST_F(FullDisk, AStartLeavesNoFileBehind) {
  disk.fill(0);
  ::testing::internal::CaptureStdout();
  auto refused = start_dual_recording(recorder, disk.path() / "none.wav", app);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("No space left on device"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(fs::exists(disk.path() / "none_mic.wav"));
  EXPECT_FALSE(fs::exists(disk.path() / "none_loopback.wav"));
  EXPECT_FALSE(*recorder.is_recording->lock());
  disk.empty();
  ::testing::internal::CaptureStdout();
  auto pair = start_dual_recording(recorder, disk.path() / "none.wav", app);
  bool stopped = pair && recorder.stop();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_TRUE(stopped);
}

// The recorder commands over the dispatcher, each answered into a future.
struct RecorderCommands {
  std::shared_ptr<ManagedState> state = std::make_shared<ManagedState>();
  std::shared_ptr<SharedAudioRecorder> recorder = [] {
    AudioRecorder r;
    r.timing.reset_pause = 10ms;
    return std::make_shared<SharedAudioRecorder>(std::move(r));
  }();
  AppHandle app{std::make_shared<testing::RecordedEvents>(), state};
  Dispatcher dispatcher;

  RecorderCommands() {
    state->manage(recorder);
    state->manage(std::make_shared<auth::SharedAuthState>());
    register_audio_commands(dispatcher);
  }
  std::future<Result<Json>> send(const std::string& name, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    Reply reply([answer](Result<Json> r) { answer->set_value(std::move(r)); });
    dispatcher.dispatch(Call{name, Body(std::move(args)), reply, app});
    return future;
  }
};

const Json kStopArgs = {{"storageApiBaseUrl", "https://127.0.0.1:9/"}};

// Starts and stops sent back to back: each stop that answers names the
// files of one recording, the one it stopped.
TEST(PulseRecorder, EachStopAnswersThePairOfTheRecordingItStopped) {
  ASSERT_TRUE(testing::pulse_available());
  testing::TempDir dir;
  const fs::path home = dir / "home";
  testing::ScopedEnv env({{"HOME", home.string()},
                          {"XDG_CONFIG_HOME", (home / ".config").string()},
                          {"XDG_DATA_HOME", (home / ".local/share").string()}});
  const fs::path recordings = home / "Downloads" / "QuorvellaAI" / "Recordings";
  fs::create_directories(recordings);
  RecorderCommands commands;
  std::vector<Json> answered;
  ::testing::internal::CaptureStdout();
  for (int run = 0; run < 6; ++run) {
    std::vector<std::future<Result<Json>>> answers;
    for (const char* take : {"a", "b"}) {
      auto name = fmt::format("run{}{}.wav", run, take);
      answers.push_back(commands.send("start_system_audio_recording",
                                      {{"outputPath", (recordings / name).string()}}));
      answers.push_back(commands.send("stop_and_upload_system_audio_recording", kStopArgs));
    }
    for (std::size_t i = 1; i < answers.size(); i += 2) {
      answers[i - 1].wait();
      // A stop that ran before any start fails, and is left out.
      if (auto stop = answers[i].get()) answered.push_back(*stop);
    }
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_GT(answered.size(), 0u);
  for (const auto& stop : answered) {
    std::string local = stop["localFilePath"].get<std::string>();
    ASSERT_TRUE(local.ends_with("_loopback.wav")) << local;
    std::string stem = local.substr(0, local.size() - std::strlen("_loopback.wav"));
    EXPECT_EQ(stop["loopbackFilePath"], local);
    EXPECT_EQ(stop["micFilePath"], stem + "_mic.wav");
  }
}

// A sound server that stops answering mid-recording: the stop finishes the
// files and answers without waiting on it, and the next recorder command is
// not held behind it.
TEST(PulseRecorder, AStopWithAStalledServerIsQuickAndHoldsNoLaterCommand) {
  testing::TempDir dir;
  testing::PrivateServer server(dir.path(),
                                "load-module module-null-sink sink_name=qxr_stalling\n"
                                "set-default-sink qxr_stalling");
  testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
  RecorderCommands commands;
  ::testing::internal::CaptureStdout();
  std::optional<PathPair> pair;
  {
    auto guard = commands.recorder->lock();
    auto started = start_dual_recording(*guard, dir / "stalled.wav", commands.app);
    if (started) pair = *started;
  }
  if (!pair) ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(pair) << "the start failed";
  // A fresh null sink's monitor delivers late: until both captures write.
  auto until = std::chrono::steady_clock::now() + testing::scaled(5s);
  while (commands.recorder->lock()->levels->samples_processed.load() < 8 * 2048 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  server.stall();
  auto stopping = std::chrono::steady_clock::now();
  auto stop = commands.send("stop_and_upload_system_audio_recording", kStopArgs);
  std::this_thread::sleep_for(50ms);
  auto later = commands.send("get_samples_processed");
  const auto bound = 1s + testing::scaled(1s);
  bool stopped = stop.wait_for(bound) == std::future_status::ready;
  bool answered = later.wait_until(stopping + bound) == std::future_status::ready;
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stopped) << "the stop waits on the server";
  ASSERT_TRUE(answered) << "a later command waits behind the stop";
  auto answer = stop.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["micFilePath"], pair->first.string());
  EXPECT_EQ((*answer)["loopbackFilePath"], pair->second.string());
  auto counted = later.get();
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->dump(), "0");
  for (const auto& path : {pair->first, pair->second}) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << path;
    sf_close(f);
    EXPECT_GT(info.frames, 0) << path;
  }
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
