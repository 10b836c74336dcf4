// The recorder in process against the test PulseAudio server, where the
// server itself must refuse something.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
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
#include "platform/linux/pulse_connection.h"
#include "recordings/claim.h"
#include "services/upload_journal.h"

namespace qxr::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The system host, except that `before` runs (one stream at a time) as
// each stream is about to be built.
class HookedHost final : public platform::ForwardingAudioHost {
 public:
  explicit HookedHost(std::function<void(const platform::AudioDevice&)> before)
      : ForwardingAudioHost(platform::make_system_audio_host()), before_(std::move(before)) {}
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::AudioDevice& d, const platform::StreamConfig& c, platform::SampleFormat f,
      platform::StreamCallbacks cb) override {
    {
      std::lock_guard lock(m_);
      before_(d);
    }
    return ForwardingAudioHost::build_input_stream(d, c, f, std::move(cb));
  }

 private:
  std::mutex m_;
  std::function<void(const platform::AudioDevice&)> before_;
};

using testing::thread_count;

TEST(PulseRecorder, AMonitorThatCannotBeRecordedWarnsAndTheMicrophoneGoesOn) {
  ASSERT_TRUE(testing::pulse_available());
  testing::NullSink sink("qxr_refused", "Refused Speakers");
  testing::DefaultSink made_default("qxr_refused");
  // The output's sink is unloaded just before its loopback stream is built,
  // so the server refuses the monitor.
  platform::set_audio_host(std::make_unique<HookedHost>([&](const platform::AudioDevice& d) {
    if (!d.output.empty()) sink.unload();
  }));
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

// A capture whose device goes while it records, with no other device left
// to follow, tells the page as a capture that fails at the start does; the
// stop still answers its file. (With another output left, the loopback
// follows it: see TheCapturesFollowTheDefaultDevices and the driver's
// suite.)
TEST(PulseRecorder, AnOutputRemovedWithNoneLeftToFollowWarnsThePage) {
  testing::TempDir dir;
  testing::PrivateServer server(
      dir.path(),
      "load-module module-null-source source_name=qxr_quiet_mic max_latency_msec=10\n"
      "set-default-source qxr_quiet_mic\n"
      "load-module module-null-sink sink_name=qxr_leaving\n"
      "set-default-sink qxr_leaving");
  testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
  auto events = std::make_shared<testing::RecordedEvents>();
  AppHandle app(events, std::make_shared<ManagedState>());
  AudioRecorder recorder;
  recorder.timing.reset_pause = 10ms;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto pair = start_dual_recording(recorder, dir / "leaving.wav", app);
  if (pair) {
    std::this_thread::sleep_for(700ms);
    server.pactl({"unload-module", "module-null-sink"});
    auto warned = [&] { return events->count("audio-recording-warning") > 0; };
    testing::wait_for_state(warned, 5s, 25ms);
  }
  auto stopped = pair ? recorder.stop() : Result<StoppedRecording>(Err("no start"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(pair) << pair.error().message();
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

// What is at a path, without following a link: its type, its link target
// and its bytes.
std::string what_is_at(const fs::path& path) {
  auto st = fs::symlink_status(path);
  if (st.type() == fs::file_type::not_found) return "nothing";
  if (fs::is_symlink(st)) return "link to " + fs::read_symlink(path).string();
  if (fs::is_directory(st)) return "folder";
  if (fs::is_fifo(st)) return "fifo";
  std::ifstream in(path, std::ios::binary);
  return "file " + std::string(std::istreambuf_iterator<char>(in), {});
}

// A home of the test's own: its folders, journal and recordings.
std::map<std::string, std::optional<std::string>> home_env(const fs::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()}};
}

// A recorder in process and its events; its start's console is captured.
struct InProcess {
  std::shared_ptr<testing::RecordedEvents> events = std::make_shared<testing::RecordedEvents>();
  AppHandle app{events, std::make_shared<ManagedState>()};
  AudioRecorder recorder = [] {
    AudioRecorder r;
    r.timing.reset_pause = 10ms;
    return r;
  }();
  Result<PathPair> start(const fs::path& output) {
    ::testing::internal::CaptureStdout();
    auto r = start_dual_recording(recorder, output, app);
    ::testing::internal::GetCapturedStdout();
    return r;
  }
};

// A start whose loopback file cannot be made leaves what it made behind
// neither: no microphone file, no claim; what stood at the loopback name
// stays as it was, and once it is gone a start works.
TEST(PulseRecorder, AFailedStartRemovesWhatItMade) {
  ASSERT_TRUE(testing::pulse_available());
  testing::TempDir dir;
  testing::SmallDisk disk(dir / "disk", 4u << 20);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> block;  // puts something at the loopback name
    std::string error;
    bool on_disk = false;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Output path is not a regular file: "},
      {"link", [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere.wav", p); },
       "Output path is a symbolic link: "},
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       "Is a directory (os error 21)"},
      // Room for the microphone file's header (one page), none for the loopback's.
      {"full disk", [&](const fs::path&) { disk.fill(4096); }, "No space left on device", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.on_disk && !disk.mounted()) continue;  // a tmpfs cannot be mounted here
    const fs::path folder = c.on_disk ? disk.path() : dir / c.what;
    fs::create_directories(folder);
    auto pair = dual_paths_for(folder / "meeting.wav");
    c.block(pair.second);
    const std::string before = what_is_at(pair.second);
    InProcess r;
    auto refused = r.start(folder / "meeting.wav");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(c.error), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(what_is_at(pair.first), "nothing");
    EXPECT_EQ(what_is_at(pair.second), before);
    for (const auto& p : {pair.first, pair.second})
      EXPECT_FALSE(fs::exists(fs::symlink_status(recordings::claim_lock_path(p)))) << p;
    EXPECT_EQ(r.events->count("dual-audio-recording-started"), 0u);
    EXPECT_FALSE(*r.recorder.is_recording->lock());
    if (c.on_disk)
      disk.empty();
    else
      fs::remove(pair.second);
    auto started = r.start(folder / "meeting.wav");
    bool stopped = started && r.recorder.stop();
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(stopped);
  }
}

// A start onto a name the upload journal still holds (a recording not yet
// delivered) is refused with the video writers' text, and neither file is
// touched; a name another writer holds is refused as busy.
TEST(PulseRecorder, AStartNeverWritesOverAPendingOrClaimedFile) {
  ASSERT_TRUE(testing::pulse_available());
  testing::TempDir dir;
  const fs::path home = dir / "home";
  testing::ScopedEnv env(home_env(home));
  enum class Hold { MicJournaled, LoopbackJournaled, MicClaimed, LoopbackClaimed };
  struct Case {
    const char* what;
    Hold hold;
    std::string error;
  };
  const Case cases[] = {
      {"microphone journaled", Hold::MicJournaled,
       "Output path holds a recording that is not yet uploaded: "},
      {"loopback journaled", Hold::LoopbackJournaled,
       "Output path holds a recording that is not yet uploaded: "},
      {"microphone claimed", Hold::MicClaimed, "Output path is being written by another task: "},
      {"loopback claimed", Hold::LoopbackClaimed, "Output path is being written by another task: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / c.what;
    fs::create_directories(folder);
    auto pair = dual_paths_for(folder / "meeting.wav");
    const bool on_mic = c.hold == Hold::MicJournaled || c.hold == Hold::MicClaimed;
    const fs::path held = on_mic ? pair.first : pair.second;
    const fs::path other = on_mic ? pair.second : pair.first;
    std::ofstream(held, std::ios::binary) << "an earlier recording";
    std::optional<recordings::OutputClaim> claim;
    if (c.hold == Hold::MicJournaled || c.hold == Hold::LoopbackJournaled) {
      services::PendingUpload entry;
      entry.mp4_path = held.string();
      entry.output_filename = held.filename().string();
      entry.storage_api_base_url = "https://127.0.0.1:9/";
      entry.created_at = "2026-12-16T05:00:00+00:00";
      ASSERT_TRUE(services::journal_upsert(entry));
    } else {
      claim.emplace(held);
      ASSERT_TRUE(claim->held());
    }
    InProcess r;
    auto refused = r.start(folder / "meeting.wav");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error + held.string());
    EXPECT_EQ(what_is_at(held), "file an earlier recording");
    EXPECT_EQ(what_is_at(other), "nothing");
    EXPECT_EQ(r.events->count("dual-audio-recording-started"), 0u);
    if (!claim) services::journal_remove(held.string());
  }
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
  testing::ScopedEnv env(home_env(home));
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
  // The last start may have come after the last stop: no recording is left
  // running into the process's exit.
  (void)commands.send("stop_and_upload_system_audio_recording", kStopArgs).get();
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

// A stop right after a start whose server stalled at once: the captures are
// still waiting for their streams; the stop ends those waits instead of
// sitting them out, and the page hears that each capture never started
// before the stop answers.
TEST(PulseRecorder, AStopRightAfterAStalledStartIsQuickAndTellsOfCapturesThatNeverStarted) {
  testing::TempDir dir;
  testing::PrivateServer server(dir.path(),
                                "load-module module-null-sink sink_name=qxr_stalling\n"
                                "set-default-sink qxr_stalling");
  testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
  // The server stops as the first stream is built: the start has answered,
  // and neither capture gets its stream from the server. The stop comes
  // once both captures have asked for theirs.
  std::atomic<int> asked{0};
  platform::set_audio_host(
      std::make_unique<HookedHost>([&, stalled = false](const platform::AudioDevice&) mutable {
        if (!stalled) server.stall();
        stalled = true;
        ++asked;
      }));
  InProcess r;
  ::testing::internal::CaptureStderr();
  auto pair = r.start(dir / "stalled.wav");
  testing::wait_for_state([&] { return asked.load() == 2; }, 5s);
  auto stopping = std::chrono::steady_clock::now();
  auto stopped = pair ? r.recorder.stop() : Result<StoppedRecording>(Err("no start"));
  auto took = std::chrono::steady_clock::now() - stopping;
  auto warned = warnings_with(*r.events, "CAPTURE_FAILED");  // before the stop answered
  std::string err = ::testing::internal::GetCapturedStderr();
  platform::set_audio_host(nullptr);
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_LT(took, 1s + testing::scaled(1s)) << "the stop waited on the server";
  std::set<std::string> captures;
  for (const auto& w : warned) captures.insert(w.value("capture", ""));
  EXPECT_EQ(captures, (std::set<std::string>{"loopback", "microphone"})) << err;
  EXPECT_NE(err.find("the recording ended before the stream started"), std::string::npos) << err;
}

// The default output switched mid-recording to a device that plays a tone,
// and the default input to a microphone that hears another: from the
// switch on, each file carries its new device's tone, and each stays as
// long as the recording (the move leaves no gap in either).
TEST(PulseRecorder, TheCapturesFollowTheDefaultDevices) {
  ASSERT_TRUE(testing::pulse_available());
  testing::NullSink headset("qxr_headset", "Headset");
  testing::NullSink headset_mic_feed("qxr_headset_mic_feed", "Headset Mic Feed", 16000, 1);
  testing::PulseModule headset_mic(
      "module-remap-source", {"source_name=qxr_headset_mic", "master=qxr_headset_mic_feed.monitor",
                              "source_properties='device.description=\"Headset Mic\"'"});
  // Low-latency readers keep the new monitors rendering in step with the
  // clock, as the test server's own are.
  std::vector<process::Child> readers;
  for (const char* monitor : {"qxr_headset.monitor", "qxr_headset_mic_feed.monitor"}) {
    auto reader = process::spawn(*process::find_in_path("parecord"),
                                 {"--raw", "--latency-msec=10", "-d", monitor});
    ASSERT_TRUE(reader);
    readers.push_back(std::move(reader).value());
  }
  std::this_thread::sleep_for(200ms);
  for (const char* sink : {"qxr_headset", "qxr_headset_mic_feed"}) {
    testing::pactl({"suspend-sink", sink, "1"});
    testing::pactl({"suspend-sink", sink, "0"});
  }
  testing::Tone music("qxr_headset", 880, 48000, 2);
  testing::Tone voice("qxr_headset_mic_feed", 660, 16000, 1);
  testing::DefaultSink speakers(testing::kSpeakers);
  testing::TempDir dir;
  InProcess r;
  ::testing::internal::CaptureStderr();
  // The recording lasts at least from the start's answer to the stop's
  // call, and at most from the start's call to the stop's answer: its
  // streams may deliver before the start has answered.
  const auto start_asked = std::chrono::steady_clock::now();
  auto pair = r.start(dir / "switched.wav");
  const auto start_answered = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  testing::pactl({"set-default-sink", "qxr_headset"});
  testing::pactl({"set-default-source", "qxr_headset_mic"});
  std::this_thread::sleep_for(2500ms);
  const auto stop_asked = std::chrono::steady_clock::now();
  auto stopped = pair ? r.recorder.stop() : Result<StoppedRecording>(Err("no start"));
  const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  const double shortest = seconds(stop_asked - start_answered);
  const double longest = seconds(std::chrono::steady_clock::now() - start_asked);
  std::string err = ::testing::internal::GetCapturedStderr();
  testing::pactl({"set-default-source", testing::kMicrophone});
  for (auto& r : readers) {
    r.kill(SIGTERM);
    (void)r.wait();
  }
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(warnings_with(*r.events, "CAPTURE_FAILED").empty()) << err;
  struct File {
    fs::path path;
    int rate;
    double tone;
  };
  for (const auto& f : {File{pair->second, 48000, 880}, File{pair->first, 44100, 660}}) {
    SCOPED_TRACE(f.path.filename().string());
    int channels = 0;
    auto samples = samples_of(f.path, channels);
    ASSERT_GT(channels, 0);
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
    // The last second is the new device's.
    ASSERT_GT(frames, static_cast<std::size_t>(f.rate));
    EXPECT_EQ(testing::dominant_frequency(samples, channels, f.rate, frames - f.rate), f.tone);
    // As long as the recording, but for the latency of its start and end.
    const double slack = seconds(testing::scaled(250ms));
    EXPECT_GT(static_cast<double>(frames), (shortest - slack) * f.rate);
    EXPECT_LT(static_cast<double>(frames), (longest + 0.05) * f.rate);
  }
}

// Stops that come right after starts on a server that answers, before or
// while each capture sets its stream up: nothing failed, so the page is
// warned of nothing and nothing is printed about the streams.
TEST(PulseRecorder, AStopRightAfterAStartWarnsOfNothing) {
  ASSERT_TRUE(testing::pulse_available());
  testing::TempDir dir;
  InProcess r;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) {
    auto pair = r.start(dir / fmt::format("quick{}.wav", i));
    if (!pair) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
    if (!r.recorder.stop()) break;
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.events->count("dual-audio-recording-started"), 10);
  EXPECT_TRUE(warnings_with(*r.events, "CAPTURE_FAILED").empty()) << err;
  EXPECT_EQ(err.find("Audio stream error: "), std::string::npos) << err;
}

// The frames of a WAV file.
std::int64_t frames_in(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return -1;
  sf_close(f);
  return info.frames;
}

// The server's default sink set through a connection of the test's own,
// waiting for the answer: quicker than a pactl process, so that the moves
// come as often as asked however loaded the machine.
class DefaultSinkSetter {
 public:
  DefaultSinkSetter() : c_(platform::pulse::Connection::open("qxr test")) {}
  bool set(const std::string& name) {
    if (!c_) return false;
    pa_operation* op =
        pa_context_set_default_sink((*c_)->context(), name.c_str(), nullptr, nullptr);
    return static_cast<bool>((*c_)->finish(op, "Could not set the default sink"));
  }

 private:
  Result<std::unique_ptr<platform::pulse::Connection>> c_;
};

// The default output switched back and forth every tenth of a second: the
// loopback follows, its file keeps growing while the output flaps, and a
// stop right after a burst of moves writes what the last of them held back,
// so the loopback file is as long as the microphone's (which moved not).
TEST(PulseRecorder, AFlappingDefaultOutputKeepsTheLoopbackInStepWithTheClock) {
  ASSERT_TRUE(testing::pulse_available());
  testing::NullSink headset("qxr_flapping", "Flapping Headset");
  // A low-latency reader keeps the new monitor rendering in step with the
  // clock, as the test server's own are.
  auto reader = process::spawn(*process::find_in_path("parecord"),
                               {"--raw", "--latency-msec=10", "-d", "qxr_flapping.monitor"});
  ASSERT_TRUE(reader);
  std::this_thread::sleep_for(200ms);
  testing::pactl({"suspend-sink", "qxr_flapping", "1"});
  testing::pactl({"suspend-sink", "qxr_flapping", "0"});
  testing::DefaultSink speakers(testing::kSpeakers);
  DefaultSinkSetter defaults;
  testing::TempDir dir;
  InProcess r;
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto pair = r.start(dir / "flapping.wav");
  std::this_thread::sleep_for(1s);
  constexpr int kMoves = 20;
  std::uintmax_t size_before = 0, size_after = 0;
  double flapped = 0;
  bool moved = true;
  if (pair) {
    size_before = fs::file_size(pair->second);
    const auto flapping = std::chrono::steady_clock::now();
    for (int move = 0; move < kMoves; ++move) {
      moved = defaults.set(move % 2 == 0 ? "qxr_flapping" : testing::kSpeakers) && moved;
      std::this_thread::sleep_until(flapping + (move + 1) * 100ms);
    }
    flapped = std::chrono::duration<double>(std::chrono::steady_clock::now() - flapping).count();
    size_after = fs::file_size(pair->second);
  }
  auto stopped = pair ? r.recorder.stop() : Result<StoppedRecording>(Err("no start"));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string err = ::testing::internal::GetCapturedStderr();
  reader->kill(SIGTERM);
  (void)reader->wait();
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_TRUE(stopped) << stopped.error().message();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(warnings_with(*r.events, "CAPTURE_FAILED").empty()) << err;
  // 48 kHz stereo float: 384000 bytes a second; at least half of the time
  // it flapped reached the file while it did.
  EXPECT_GT(static_cast<double>(size_after - size_before), 0.5 * flapped * 384000)
      << "the loopback file did not grow while the output flapped";
  // The two files started and stopped together: the loopback's is at least
  // as long as the microphone's (which did not move), but for the latency of
  // each stream; at most as long as the recording and, for each move, 10 ms
  // of silence beyond what the move lost.
  const double loopback = static_cast<double>(frames_in(pair->second)) / 48000;
  const double mic = static_cast<double>(frames_in(pair->first)) / 44100;
  const double slack = std::chrono::duration<double>(testing::scaled(100ms)).count();
  EXPECT_GT(loopback, mic - slack) << "the stop lost what the moves held back";
  EXPECT_LT(loopback, seconds + 0.05 + kMoves * 0.01) << "of " << seconds << " s";
}

// The only microphone goes, and the server makes an output's monitor the
// default input: the microphone capture never follows a monitor (its file
// gets silence, not the speakers' sound) and the page is told; a real
// microphone that comes back is followed again.
TEST(PulseRecorder, AMonitorIsNeverFollowedAsTheMicrophone) {
  testing::TempDir dir;
  testing::PrivateServer server(
      dir.path(),
      "load-module module-null-sink sink_name=qxr_out\n"
      "set-default-sink qxr_out\n"
      "load-module module-sine-source source_name=qxr_only_mic rate=44100 frequency=660\n"
      "set-default-source qxr_only_mic");
  testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
  testing::Tone music("qxr_out", 880, 48000, 2);
  InProcess r;
  ::testing::internal::CaptureStderr();
  auto pair = r.start(dir / "voice.wav");
  if (pair) {
    std::this_thread::sleep_for(1500ms);
    server.pactl({"unload-module", "module-sine-source"});
    testing::wait_for_state([&] { return !warnings_with(*r.events, "CAPTURE_FAILED").empty(); }, 5s,
                            20ms);
    std::this_thread::sleep_for(1500ms);
    server.pactl({"load-module", "module-sine-source", "source_name=qxr_new_mic", "frequency=440"});
    server.pactl({"set-default-source", "qxr_new_mic"});
    std::this_thread::sleep_for(2500ms);
  }
  auto stopped = pair ? r.recorder.stop() : Result<StoppedRecording>(Err("no start"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_TRUE(stopped) << stopped.error().message();
  auto failed = warnings_with(*r.events, "CAPTURE_FAILED");
  ASSERT_EQ(failed.size(), 1u) << err;
  EXPECT_EQ(failed[0].dump(), R"({"capture":"microphone","code":"CAPTURE_FAILED"})");

  // The microphone file: the first microphone, then silence (the longest
  // run of zeros lasts about as long as no microphone was there), then the
  // second; no second of it is the speakers' 880 Hz.
  int channels = 0;
  auto mic = samples_of(pair->first, channels);
  ASSERT_EQ(channels, 1);
  const std::size_t frames = mic.size();
  ASSERT_GT(frames, 44100u * 4);
  EXPECT_EQ(testing::dominant_frequency(mic, 1, 44100, 44100 / 4), 660);
  EXPECT_EQ(testing::dominant_frequency(mic, 1, 44100, frames - 44100), 440);
  for (std::size_t from = 0; from + 44100 <= frames; from += 44100 / 4)
    ASSERT_NE(testing::dominant_frequency(mic, 1, 44100, from), 880)
        << "the microphone file recorded a monitor at " << from / 44100.0 << " s";
  std::size_t zeros = 0, longest = 0;
  for (float x : mic) {
    zeros = x == 0.0f ? zeros + 1 : 0;
    longest = std::max(longest, zeros);
  }
  EXPECT_GT(longest, 44100u) << "no second of silence between the two microphones";
  int out_channels = 0;
  auto loopback = samples_of(pair->second, out_channels);
  ASSERT_GT(loopback.size(), 48000u * 2 * 2);
  EXPECT_EQ(testing::dominant_frequency(loopback, out_channels, 48000, 48000), 880);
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
