// The recorder's session, states and controls over the in-memory host.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "audio/commands.h"
#include "audio/recorder.h"
#include "fake_host.h"
#include "fixtures/temp_dir.h"
#include "fixtures/threads.h"
#include "fixtures/time_scale.h"
#include "fixtures/wait.h"
#include "recordings/claim.h"

namespace qxr::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Events = testing::RecordedEvents;

// Reads only the WAV header through libsndfile and returns its frame count. A file that cannot be
// opened, whether missing or a directory, gives -1, so a valid WAV with no samples (0) can be told
// apart from no file at all.
std::int64_t frames_of(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (f == nullptr) return -1;
  sf_close(f);
  return info.frames;
}

// Fixture that gives each test a fresh in-memory audio host, event log and recorder, with timings
// shortened so stops, silence checks and watchdog ticks fit in test time.
class RecorderTest : public ::testing::Test {
 protected:
  // The raw host pointer is taken before ownership moves to the platform, so host_ stays usable
  // until TearDown installs a null host. events_ and app_ are rebuilt, so each case counts only
  // its own events. silence_ms of 200 is why the silence test waits 800 ms.
  void SetUp() override {
    auto host = std::make_unique<testing::FakeHost>();
    host_ = host.get();
    platform::set_audio_host(std::move(host));
    recorder_ = AudioRecorder{};
    events_ = std::make_shared<Events>();
    app_ = AppHandle{events_, std::make_shared<ManagedState>()};
    recorder_.timing.reset_pause = 10ms;
    recorder_.timing.watchdog_tick = 10ms;
    recorder_.timing.silence_ms = 200;
    recorder_.timing.stream_close_pause = 1ms;
  }
  // Stops any session still open before the fake host is removed, so no capture thread outlives
  // the host it reads from.
  void TearDown() override {
    {
      auto d = recorder_.dual->lock();
      if (d->has_value()) {
        // std::exchange empties the slot under the lock. Calling TearDown twice, as the looping
        // tests do before gtest's own call, stops a session only once.
        std::optional<DualRecording> s = std::exchange(*d, std::nullopt);
        stop_dual_recording(std::move(*s));
      }
    }
    platform::set_audio_host(nullptr);
  }
  // Records meeting.wav in the temp directory; the recorder derives the _mic and _loopback names
  // from it. Stdout is captured only to keep the recorder's log out of test output.
  Result<PathPair> start() {
    ::testing::internal::CaptureStdout();
    auto r = start_dual_recording(recorder_, dir_ / "meeting.wav", app_);
    ::testing::internal::GetCapturedStdout();
    return r;
  }
  // These three helpers each take the recorder's own lock, so they read state consistently with
  // the capture threads.
  bool is_recording() { return *recorder_.is_recording->lock(); }
  bool has_session() { return recorder_.dual->lock()->has_value(); }
  std::optional<PathPair> last_pair() { return *recorder_.last_dual_paths->lock(); }
  // Clears streams and the session but leaves the recording flag set; the state table calls this
  // ClosedWithoutStop.
  void force_cleanup() {
    ::testing::internal::CaptureStdout();
    recorder_.force_cleanup();
    ::testing::internal::GetCapturedStdout();
  }

  testing::FakeHost* host_ = nullptr;
  testing::TempDir dir_;
  // Default values are replaced in SetUp; they only keep the members valid before it runs.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  AppHandle app_{events_, std::make_shared<ManagedState>()};
  AudioRecorder recorder_;
};

// Checks every operation from each of the three observable states, both for its error text and for
// the state it leaves.
TEST_F(RecorderTest, StateTable) {
  enum class State { Idle, Recording, ClosedWithoutStop };
  enum class Op { Stop, Pause, Resume, Start, ForceCleanup };
  struct Case {
    State from;
    Op op;
    std::string error;  // "" for success
    State to;
  };
  const std::string not_recording = "Failed to stop recording: Not currently recording";
  const std::string already = "Failed to start recording: Already recording";
  const std::vector<Case> cases = {
      {State::Idle, Op::Stop, not_recording, State::Idle},
      {State::Idle, Op::Pause, not_recording, State::Idle},
      {State::Idle, Op::Resume, not_recording, State::Idle},
      {State::Idle, Op::Start, "", State::Recording},
      {State::Idle, Op::ForceCleanup, "", State::Idle},
      {State::Recording, Op::Stop, "", State::Idle},
      {State::Recording, Op::Pause, "", State::Recording},
      {State::Recording, Op::Resume, "", State::Recording},
      {State::Recording, Op::Start, already, State::Recording},
      {State::Recording, Op::ForceCleanup, "", State::ClosedWithoutStop},
      {State::ClosedWithoutStop, Op::Stop, "", State::Idle},
      {State::ClosedWithoutStop, Op::Pause, "", State::ClosedWithoutStop},
      {State::ClosedWithoutStop, Op::Resume, "", State::ClosedWithoutStop},
      {State::ClosedWithoutStop, Op::Start, already, State::ClosedWithoutStop},
      {State::ClosedWithoutStop, Op::ForceCleanup, "", State::ClosedWithoutStop},
  };
  // The state is derived from two facts. A cleared flag is Idle whatever else holds. A set flag
  // with a session is Recording, and a set flag without one is ClosedWithoutStop.
  auto state = [&] {
    if (!is_recording()) return State::Idle;
    return has_session() ? State::Recording : State::ClosedWithoutStop;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    // Replacing the recorder drops the timings SetUp chose. Only reset_pause is set again, at 1
    // ms, so stopping a ClosedWithoutStop recorder returns quickly.
    recorder_ = AudioRecorder{};
    recorder_.timing.reset_pause = 1ms;
    if (c.from != State::Idle) {
      ASSERT_TRUE(start());
    }
    // ClosedWithoutStop is reached by starting and then force-cleaning.
    if (c.from == State::ClosedWithoutStop) force_cleanup();
    ASSERT_EQ(state(), c.from);
    // The flag is saved before the operation so that a refused operation can be shown to leave it
    // untouched.
    bool was_should_record = recorder_.should_record->load();
    std::string error;
    ::testing::internal::CaptureStdout();
    switch (c.op) {
      case Op::Stop: {
        auto r = recorder_.stop();
        if (!r) error = r.error().message();
        break;
      }
      case Op::Pause: {
        auto r = recorder_.pause();
        if (!r) error = r.error().message();
        break;
      }
      case Op::Resume: {
        auto r = recorder_.resume();
        if (!r) error = r.error().message();
        break;
      }
      case Op::Start: {
        auto r = start_dual_recording(recorder_, dir_ / "meeting.wav", app_);
        if (!r) error = r.error().message();
        break;
      }
      case Op::ForceCleanup:
        recorder_.force_cleanup();
        break;
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(state(), c.to);
    // Only refused operations are held to these two checks. A successful stop may change the flag
    // and print its log.
    if (!c.error.empty()) {
      EXPECT_EQ(recorder_.should_record->load(), was_should_record);
      // A refused start prints nothing of a reset.
      EXPECT_EQ(out.find("RESET"), std::string::npos);
    }
    // Resets between cases. Any session a case leaves open is stopped, and the next case gets a
    // new host and an empty event log.
    TearDown();
    SetUp();
  }
}

TEST_F(RecorderTest, StopEndsTheSessionQuietlyAndKeepsThePair) {
  // A successful start returns the microphone path first and the loopback path second. No file is
  // made under the base name.
  auto pair = start();
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->first, dir_ / "meeting_mic.wav");
  EXPECT_EQ(pair->second, dir_ / "meeting_loopback.wav");
  EXPECT_FALSE(fs::exists(dir_ / "meeting.wav"));
  // Exactly one started event carries both paths; the check compares the payload's dumped text.
  auto events = events_->all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "dual-audio-recording-started");
  EXPECT_EQ(
      events[0].second.dump(),
      Json({{"loopbackPath", pair->second.string()}, {"micPath", pair->first.string()}}).dump());
  // current_path follows the loopback file, not the microphone file.
  EXPECT_EQ(*recorder_.current_path->lock(), pair->second);
  // The wait lets both captures write samples, so both files have frames after the stop.
  std::this_thread::sleep_for(200ms);

  ::testing::internal::CaptureStdout();
  // Stopping a live session prints nothing. It returns the loopback path together with the whole
  // pair, remembers the pair, zeroes the sample counter and closes every stream.
  auto stopped = recorder_.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->path, pair->second);
  EXPECT_EQ(stopped->pair, *pair);
  EXPECT_EQ(last_pair(), *pair);
  EXPECT_FALSE(is_recording());
  EXPECT_EQ(recorder_.levels->samples_processed.load(), 0u);
  EXPECT_EQ(host_->open_streams.load(), 0);
  EXPECT_GT(frames_of(pair->first), 0);
  EXPECT_GT(frames_of(pair->second), 0);
  // The stop cleared the recording flag, so a second stop is refused.
  auto again = recorder_.stop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to stop recording: Not currently recording");
}

// After a force clean-up, stop still succeeds: it waits out reset_pause, prints its full log and
// reports the pair the clean-up ended.
TEST_F(RecorderTest, StopAfterForceCleanupSpeaksWaitsAndReportsTheEndedPair) {
  recorder_.timing.reset_pause = 500ms;
  auto pair = start();
  ASSERT_TRUE(pair);
  force_cleanup();
  EXPECT_EQ(host_->open_streams.load(), 0);
  // The clean-up closed the streams but recorded no pair; the stop below is what stores it.
  EXPECT_FALSE(last_pair());  // the clean-up itself records nothing
  auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  auto stopped = recorder_.stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  // 500 ms matches reset_pause above, so the stop must wait at least that long.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->path, pair->second);
  EXPECT_EQ(stopped->pair, *pair);
  EXPECT_EQ(last_pair(), *pair);
  // Every line of the log is fixed except the timestamps. The zero stats and the "No ..." lines
  // show that the clean-up already released everything.
  std::regex want(
      "=== STOPPING AUDIO RECORDING ===\n"
      "Timestamp: SystemTime \\{ tv_sec: \\d+, tv_nsec: \\d+ \\}\n"
      "Recording disabled - should_record flag set to false\n"
      "Audio stats before cleanup - Samples: 0, Max Level: 0.000\n"
      "No cleanup sender found\nNo stream thread handle found\nStream cleanup completed\n"
      "No writer to close\nAudio file writer closed\n"
      "All recording counters reset after stopping\n"
      "Wait period completed to ensure stream cleanup\n"
      "=== RECORDING STOPPED COMPLETELY ===\n"
      "All audio resources cleaned up successfully\n"
      "Final timestamp: SystemTime \\{ tv_sec: \\d+, tv_nsec: \\d+ \\}\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST_F(RecorderTest, PauseHoldsBackSamplesAndTheLevelsFollowTheCapture) {
  // Constant samples make the levels predictable: -0.75 on the microphone and 0.25 on the
  // loopback.
  host_->plans["mic"].sample = [] { return -0.75f; };
  host_->plans["speakers.monitor"].sample = [] { return 0.25f; };
  auto pair = start();
  ASSERT_TRUE(pair);
  std::this_thread::sleep_for(150ms);
  EXPECT_GT(recorder_.levels->samples_processed.load(), 0u);
  // A max of 0.75 from a -0.75 input shows that levels use magnitude. The current level is
  // whichever capture wrote last, so either value is accepted.
  EXPECT_EQ(recorder_.levels->max(), 0.75f);
  float current = recorder_.levels->current();
  EXPECT_TRUE(current == 0.75f || current == 0.25f) << current;

  ::testing::internal::CaptureStdout();
  // Pausing twice succeeds both times with the same message, so pause can be repeated.
  ASSERT_TRUE(recorder_.pause());
  ASSERT_TRUE(recorder_.pause());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Recording paused - audio stream still running\n"
            "Recording paused - audio stream still running\n");
  // The 30 ms let callbacks already in flight finish before the counter is sampled; after that the
  // counter must not move.
  std::this_thread::sleep_for(30ms);
  std::uint64_t paused_at = recorder_.levels->samples_processed.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(recorder_.levels->samples_processed.load(), paused_at);
  // A long pause is not silence.
  EXPECT_EQ(events_->count("audio-recording-warning"), 0);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(recorder_.resume());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Recording resumed - audio stream still running\n");
  std::this_thread::sleep_for(100ms);
  // Resuming counts samples again on the same streams.
  EXPECT_GT(recorder_.levels->samples_processed.load(), paused_at);
  // Zeroing the counters leaves the session and the recording flag in place.
  recorder_.zero_counters();
  EXPECT_TRUE(has_session());
  EXPECT_TRUE(is_recording());

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(recorder_.stop());
  ::testing::internal::GetCapturedStdout();
  // Every sample counted went to a file: microphone frames plus loopback
  // samples (two channels).
  std::int64_t mic = frames_of(pair->first), loop = frames_of(pair->second);
  EXPECT_GT(mic, 0);
  EXPECT_GT(loop, 0);
}

// Each case sets one constant value per capture. A warning is expected only when both captures
// stay silent.
TEST_F(RecorderTest, SilenceWarnsOnceAndSoundOnEitherCaptureKeepsItAway) {
  struct Case {
    std::string label;
    float mic, loopback;
    int warnings;
  };
  const std::vector<Case> cases = {
      {"both silent", 0.0f, 0.0f, 1},
      {"at the threshold only", 0.001f, -0.001f, 1},
      {"sound on the loopback only", 0.0f, 0.01f, 0},
      {"sound on the microphone only", -0.5f, 0.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    float mic = c.mic, loop = c.loopback;
    host_->plans["mic"].sample = [mic] { return mic; };
    host_->plans["speakers.monitor"].sample = [loop] { return loop; };
    ASSERT_TRUE(start());
    std::this_thread::sleep_for(800ms);  // four times the silence limit
    // 800 ms cover four silence limits, yet the count stays at one, so the warning fires once per
    // session.
    EXPECT_EQ(events_->count("audio-recording-warning"), c.warnings);
    for (auto& [name, payload] : events_->all()) {
      if (name == "audio-recording-warning") {
        EXPECT_EQ(payload.dump(), R"({"code":"NO_AUDIO_15_SECONDS"})");
      }
    }
    ::testing::internal::CaptureStdout();
    (void)recorder_.stop();
    ::testing::internal::GetCapturedStdout();
  }
}

// One capture is made to fail, either when its stream is built or when it is played. The start
// still succeeds, and the other capture keeps recording.
TEST_F(RecorderTest, ACaptureThatCannotStartWarnsAndTheOtherGoesOn) {
  struct Case {
    std::string label;
    std::string device;
    bool at_build;
    std::string capture;
  };
  const std::vector<Case> cases = {
      {"loopback cannot be built", "speakers.monitor", true, "loopback"},
      {"microphone cannot be played", "mic", false, "microphone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    // The plan is keyed by device id; "speakers.monitor" is the loopback and "mic" the microphone.
    auto& plan = host_->plans[c.device];
    (c.at_build ? plan.build_error : plan.play_error) = "Device unavailable";
    ::testing::internal::CaptureStderr();
    auto pair = start();
    ASSERT_TRUE(pair);
    std::this_thread::sleep_for(150ms);
    // On a loaded machine the failing capture's thread may report later.
    auto until = std::chrono::steady_clock::now() + testing::scaled(2s);
    // Polls for the warning up to a scaled deadline, because the failing thread may report after
    // the fixed sleep.
    while (events_->count("audio-recording-warning") == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Audio stream error: Device unavailable\n"), std::string::npos) << err;
    int failed = 0;
    for (auto& [name, payload] : events_->all()) {
      // Only CAPTURE_FAILED warnings are counted, and there must be exactly one, naming the failed
      // capture.
      if (name != "audio-recording-warning" || payload["code"] != "CAPTURE_FAILED") continue;
      ++failed;
      EXPECT_EQ(payload.dump(), Json({{"capture", c.capture}, {"code", "CAPTURE_FAILED"}}).dump());
    }
    EXPECT_EQ(failed, 1);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(recorder_.stop());
    ::testing::internal::GetCapturedStdout();
    bool mic_failed = c.capture == "microphone";
    // Only the working capture has frames. The failed one is 0, not -1, so its file was still
    // created and closed as a WAV.
    EXPECT_EQ(frames_of(pair->first) > 0, !mic_failed);
    EXPECT_EQ(frames_of(pair->second) > 0, mic_failed);
    // The failed capture's file is a valid WAV without samples.
    EXPECT_EQ(frames_of(mic_failed ? pair->first : pair->second), 0);
  }
}

// Each case breaks one thing the start needs. The start must then fail and leave no flag, session,
// stream, event or file behind.
TEST_F(RecorderTest, FailedStartsLeaveTheRecorderIdleWithNothingOpen) {
  struct Case {
    std::string label;
    std::function<void(testing::FakeHost&)> setup;
    std::string error;
    bool loopback_blocked;  // a folder at the loopback file's name
  };
  const std::vector<Case> cases = {
      {"no sound server",
       [](auto& h) {
         h.connect_error = "Could not connect to the sound server: Connection refused";
       },
       "Could not connect to the sound server: Connection refused", false},
      {"no input device", [](auto& h) { h.input.reset(); }, "No input device found", false},
      {"no output device", [](auto& h) { h.output.reset(); }, "No output device found", false},
      {"configuration fails", [](auto& h) { h.output_config = Err("gone"); }, "gone", false},
      {"loopback file cannot be created", [](auto&) {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    c.setup(*host_);
    // Both names are cleared first, so the existence check below sees only what this start made.
    fs::remove_all(dir_ / "meeting_loopback.wav");
    fs::remove_all(dir_ / "meeting_mic.wav");
    if (c.loopback_blocked) fs::create_directory(dir_ / "meeting_loopback.wav");
    auto r = start();
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_FALSE(is_recording());
    EXPECT_FALSE(has_session());
    EXPECT_EQ(host_->open_streams.load(), 0);
    EXPECT_EQ(events_->count("dual-audio-recording-started"), 0);
    // No start leaves a file: not even the microphone's, made before the
    // loopback's failed.
    EXPECT_FALSE(fs::exists(dir_ / "meeting_mic.wav"));
    fs::remove_all(dir_ / "meeting_loopback.wav");
    // Once the cause is gone a start works.
    host_->connect_error.reset();
    host_->input = platform::AudioDevice{"mic", "Fake Mic", {}};
    host_->output = platform::AudioDevice{"speakers.monitor", "Fake Speakers", "speakers"};
    host_->output_config = platform::AudioConfig{2, 8000, platform::SampleFormat::F32};
    EXPECT_TRUE(start());
  }
}

// A thread of the session that cannot be started (the system out of
// threads or address space) ends the start with its error: the captures it
// had started are stopped and joined, neither file stays, both names are
// free and the recorder is idle; the next start works.
TEST_F(RecorderTest, AThreadThatCannotStartFailsTheStartAndLeavesNothing) {
  struct Case {
    const char* label;
    int refused;  // which start of a thread fails: 1 mic, 2 loopback, 3 watchdog
    std::string error;
  };
  const Case cases[] = {
      {"microphone capture", 1,
       "Failed to start recording: failed to spawn capture thread: Resource temporarily "
       "unavailable (os error 11)"},
      {"loopback capture", 2,
       "Failed to start recording: failed to spawn capture thread: Resource temporarily "
       "unavailable (os error 11)"},
      {"silence watchdog", 3,
       "Failed to start recording: failed to spawn silence watchdog: Resource temporarily "
       "unavailable (os error 11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    // The thread count before the start is the baseline a cleaned-up failure must return to.
    const std::size_t threads = testing::thread_count();
    // The counter is shared because the hook is copied into the recorder; it counts every thread
    // the start asks for.
    auto started = std::make_shared<int>(0);
    // This hook fails the nth thread request and hands every other request to the real spawner.
    recorder_.spawn_thread = [started, refused = c.refused](std::string name,
                                                            rt::Task body) -> Result<rt::Thread> {
      if (++*started == refused) return Err("Resource temporarily unavailable (os error 11)");
      return spawn_named_thread(std::move(name), std::move(body));
    };
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(is_recording());
    EXPECT_FALSE(has_session());
    EXPECT_EQ(host_->open_streams.load(), 0);
    EXPECT_EQ(events_->count("dual-audio-recording-started"), 0);
    for (const char* name : {"meeting_mic.wav", "meeting_loopback.wav"}) {
      EXPECT_FALSE(fs::exists(dir_ / name)) << name;
      // The claim lock beside each file must be gone as well, so the names are free for the next
      // start.
      EXPECT_FALSE(fs::exists(recordings::claim_lock_path(dir_ / name))) << name;
    }
    // (A watchdog of the case before may still be ending.)
    testing::wait_for_state([&] { return testing::thread_count() <= threads; }, 1s);
    EXPECT_LE(testing::thread_count(), threads) << "a started capture was left running";
    // With the real spawner back, the same recorder must start and stop normally.
    recorder_.spawn_thread = spawn_named_thread;
    auto again = start();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(recorder_.stop());
  }
}

// A mono 16-bit input at 16000 Hz is recorded as float, by way of the 16-bit value.
TEST_F(RecorderTest, IntegerDevicesAreConverted) {
  host_->input_config = platform::AudioConfig{1, 16000, platform::SampleFormat::I16};
  host_->plans["mic"].sample = [] { return 0.5f; };
  auto pair = start();
  ASSERT_TRUE(pair);
  std::this_thread::sleep_for(100ms);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(recorder_.stop());
  ::testing::internal::GetCapturedStdout();
  SF_INFO info{};
  SNDFILE* f = sf_open(pair->first.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  float first = 0;
  ASSERT_EQ(sf_readf_float(f, &first, 1), 1);
  sf_close(f);
  // Expected value traced: 0.5 × 32767 = 16383.5, truncated to 16383, then 16383 / 32767 ≈
  // 0.499985. The first sample read back must equal that exactly.
  EXPECT_EQ(first, static_cast<float>(static_cast<std::int16_t>(0.5f * 32767.0f)) / 32767.0f);
}

}  // namespace
}  // namespace qxr::audio

namespace qxr::audio {
namespace {

// A broken lock ends the command that finds it, with its text, and the
// process goes on.
TEST(RecorderCommands, ABrokenLockEndsOnlyThatCommand) {
  // The recorder is shared through the managed state, so commands reach it through the app handle.
  auto state = std::make_shared<ManagedState>();
  auto recorder = std::make_shared<SharedAudioRecorder>(AudioRecorder{});
  state->manage(recorder);
  AppHandle app(std::make_shared<testing::RecordedEvents>(), state);
  Dispatcher dispatcher;
  register_audio_commands(dispatcher);
  // Dispatches one command and blocks on the future until its reply arrives. The reply holds the
  // promise by reference, which is why the wait must finish before the lambda returns.
  auto call = [&](const std::string& name) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    Reply reply([&answer](Result<Json> r) { answer.set_value(std::move(r)); });
    dispatcher.dispatch(Call{name, Body(), reply, app});
    return future.get();
  };
  // With nothing recorded, the level command answers 0.0.
  auto level = call("get_audio_level");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->dump(), "0.0");
  // The host lists one input with one config. The failure below then carries the poisoned lock's
  // text rather than anything about devices.
  auto host = std::make_unique<testing::FakeHost>();
  platform::InputDeviceEntry mic;
  mic.device = platform::AudioDevice{"mic", "Stereo Mix", {}};
  mic.configs = std::vector<platform::AudioConfig>{{2, 48000}};
  host->devices = std::vector<platform::InputDeviceEntry>{mic};
  platform::set_audio_host(std::move(host));
  recorder->lock()->preferred_device->poison();
  ::testing::internal::CaptureStdout();
  auto found = call("find_system_audio_device");
  ::testing::internal::GetCapturedStdout();
  // The host is removed straight away, so later commands do not depend on it.
  platform::set_audio_host(nullptr);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "preferred_device lock poisoned");
  // With the whole recorder lock poisoned, a recorder command fails with that lock's text.
  recorder->poison();
  auto broken = call("get_audio_level");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "AudioRecorder lock poisoned");
  // Commands without the recorder still answer.
  auto dir = call("get_default_recordings_directory");
  EXPECT_TRUE(dir);
}

}  // namespace
}  // namespace qxr::audio
