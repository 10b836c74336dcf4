// start_caption_tap and stop_caption_tap through the headless driver,
// against the test PulseAudio server: tones played into its outputs reach
// the page as "system-audio-pcm" chunks, silence as no chunk at all.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fixtures/drive.h"
#include "fixtures/pulse.h"
#include "fixtures/time_scale.h"
#include "fixtures/wait.h"

namespace qxr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads from the driver until `done` holds or the time is up.
bool read_until(DriveProcess& p, const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until)
    p.wait_replies(p.so_far().replies.size() + 1, 20ms);
  return done();
}

std::vector<Json> chunks(const DriveProcess& p, std::size_t from = 0) {
  std::vector<Json> out;
  const auto& events = p.so_far().events;
  for (std::size_t i = from; i < events.size(); ++i)
    if (events[i].name == "system-audio-pcm") out.push_back(events[i].payload);
  return out;
}

std::vector<float> samples_of(const std::vector<Json>& chunks) {
  std::vector<float> out;
  for (auto& c : chunks)
    for (std::size_t i = 0; i + 1 < c.size(); i += 2)
      out.push_back(static_cast<std::int16_t>(
                        static_cast<std::uint16_t>(c[i].get<int>() | (c[i + 1].get<int>() << 8))) /
                    32768.0f);
  return out;
}

bool stderr_has(const DriveProcess& p, const std::string& text) {
  return p.so_far().err.find(text) != std::string::npos;
}

// The driver's threads whose names begin with `prefix`.
int threads_named(pid_t pid, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.rfind(prefix, 0) == 0;
  }
  return n;
}

class CaptionTapPulse : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pulse_available()); }
  void start(DriveProcess& p) {
    ASSERT_TRUE(p.send(call_line("start_caption_tap", Json::object(), "start")));
    ASSERT_TRUE(p.wait_replies(1, testing::scaled(6s)));
    ASSERT_TRUE(p.so_far().replies[0].ok()) << p.so_far().replies[0].line.dump();
  }
  void stop(DriveProcess& p) {
    std::size_t before = p.so_far().replies.size();
    ASSERT_TRUE(p.send(call_line("stop_caption_tap", Json::object(), "stop")));
    ASSERT_TRUE(p.wait_replies(before + 1, testing::scaled(6s)));
    EXPECT_TRUE(p.so_far().replies[before].ok()) << p.so_far().replies[before].line.dump();
    EXPECT_TRUE(stderr_has(p, "\U0001F3A7 caption tap (linux): stopped\n"));
    EXPECT_EQ(threads_named(p.pid(), "caption-tap"), 0) << "a tap thread is still running";
  }
};

TEST_F(CaptionTapPulse, AToneArrivesAsChunksAndSilenceAsNothing) {
  DriveProcess p;
  start(p);
  EXPECT_TRUE(
      stderr_has(p, "\U0001F3A7 caption tap (linux): endpoint = QXR_Speakers [qxr_speakers]"))
      << p.so_far().err;
  // Nothing plays: once the pump runs, no chunk, not even chunks of zeros.
  ASSERT_TRUE(read_until(
      p, [&] { return stderr_has(p, "caption tap (linux): pumping QXR_Speakers"); },
      testing::scaled(2s)))
      << p.so_far().err;
  read_until(
      p, [] { return false; }, 700ms);
  EXPECT_TRUE(chunks(p).empty()) << chunks(p).size() << " chunks of silence";

  std::size_t from = p.so_far().events.size();
  {
    Tone tone(kSpeakers, 440, 48000, 2);
    const auto played_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(read_until(
        p, [&] { return !chunks(p, from).empty(); }, testing::scaled(2s)));
    auto t0 = std::chrono::steady_clock::now();
    std::size_t first = chunks(p, from).size();
    read_until(
        p, [] { return false; }, testing::scaled(1500ms));
    const auto now = std::chrono::steady_clock::now();
    auto got = chunks(p, from);
    // A chunk is 100 ms of sound. Once going, the tap keeps up with what
    // plays, and it never hands on more than has played: chunks that a
    // stall held back arrive together, so the bound on the rate counts from
    // the tone's start.
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_GT(static_cast<double>(got.size() - first) / seconds(now - t0), 8.0);
    EXPECT_LT(static_cast<double>(got.size()) / seconds(now - played_from), 12.0);
    for (auto& c : got) ASSERT_EQ(c.size(), 3200u);
    EXPECT_NEAR(dominant_frequency(samples_of(got), 1, 16000, 1600), 440, 10);
  }
  EXPECT_TRUE(stderr_has(p, "caption tap (linux): emitted mixed chunk #1 (3200 bytes)"));
  // Once the tone ends, the chunks stop (what was queued drains first).
  read_until(
      p, [] { return false; }, testing::scaled(500ms));
  std::size_t after = chunks(p).size();
  read_until(
      p, [] { return false; }, 600ms);
  EXPECT_EQ(chunks(p).size(), after);
  stop(p);
}

// A pump whose sink already plays when it starts records from the start,
// without waiting for a change of the sink's state.
TEST_F(CaptionTapPulse, AToneAlreadyPlayingAtTheStartArrives) {
  Tone tone(kSpeakers, 660, 48000, 2);
  DriveProcess p;
  start(p);
  ASSERT_TRUE(read_until(
      p, [&] { return chunks(p).size() >= 12; }, 3s))
      << chunks(p).size() << " chunks\n"
      << p.so_far().err;
  EXPECT_NEAR(dominant_frequency(samples_of(chunks(p)), 1, 16000, 1600), 660, 10);
  stop(p);
}

TEST_F(CaptionTapPulse, AnOutputAddedWhileRunningIsMixedInAndItsRemovalEndsItsPump) {
  DriveProcess p;
  start(p);
  std::optional<NullSink> extra;
  extra.emplace("qxr_tap_extra", "QXR_Tap_Extra", 44100, 1);
  ASSERT_TRUE(read_until(
      p, [&] { return stderr_has(p, "caption tap (linux): pumping QXR_Tap_Extra"); }, 7s))
      << p.so_far().err;
  EXPECT_TRUE(
      stderr_has(p, "\U0001F3A7 caption tap (linux): new endpoint appeared \u2014 QXR_Tap_Extra"));
  std::size_t from = p.so_far().events.size();
  {
    Tone tone("qxr_tap_extra", 1000, 44100, 1);
    read_until(
        p, [&] { return chunks(p, from).size() >= 12; }, 3s);
  }
  auto got = chunks(p, from);
  ASSERT_GE(got.size(), 12u);
  EXPECT_NEAR(dominant_frequency(samples_of(got), 1, 16000, 1600), 1000, 10);
  extra->unload();
  EXPECT_TRUE(read_until(
      p,
      [&] {
        return stderr_has(p, "\u26A0\uFE0F  caption tap (linux): pump for QXR_Tap_Extra exited: ");
      },
      3s))
      << p.so_far().err;
  stop(p);
}

TEST_F(CaptionTapPulse, StartWhileRunningStartsNothingAndStopOnAnIdleTapSucceeds) {
  DriveProcess p;
  ASSERT_TRUE(p.send(call_line("stop_caption_tap", Json::object(), 0)));
  ASSERT_TRUE(p.wait_replies(1));
  EXPECT_TRUE(stderr_has(p, "caption tap (linux): stopped"));
  ASSERT_TRUE(p.send(call_line("start_caption_tap", Json::object(), 1)));
  ASSERT_TRUE(p.send(call_line("start_caption_tap", Json::object(), 2)));
  ASSERT_TRUE(p.wait_replies(3, testing::scaled(6s)));
  for (auto& r : p.so_far().replies) EXPECT_TRUE(r.ok()) << r.line.dump();
  std::string err = p.so_far().err;
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find("endpoint = QXR_Speakers", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  // Each thread names itself once it runs, which a slow build (the thread
  // sanitizer's) may put off past a fixed wait; a second mixer, started by
  // the second start before its answer, would have had the time to name
  // itself too.
  wait_for_state(
      [&] {
        return threads_named(p.pid(), "caption-tap-pum") >= 2 &&
               threads_named(p.pid(), "caption-tap-mix") >= 1;
      },
      3s);
  std::this_thread::sleep_for(200ms);
  int pumps = threads_named(p.pid(), "caption-tap-pum");
  EXPECT_GE(pumps, 2);  // one per output of the server
  EXPECT_EQ(threads_named(p.pid(), "caption-tap-mix"), 1);
  std::size_t before = p.so_far().replies.size();
  ASSERT_TRUE(p.send(call_line("stop_caption_tap", Json::object(), 3)));
  ASSERT_TRUE(p.wait_replies(before + 1, testing::scaled(6s)));
  EXPECT_EQ(threads_named(p.pid(), "caption-tap"), 0);
}

}  // namespace
}  // namespace qxr::testing
