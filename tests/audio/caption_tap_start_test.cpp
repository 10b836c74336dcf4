// The caption tap's start and stop in this process: what they answer when
// the sound server refuses, stays silent or has no output, and when one of
// the tap's locks was poisoned. None of these starts may leave a thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>

#include "audio/caption_tap.h"
#include "core/process.h"
#include "fixtures/pulse.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/threads.h"
#include "fixtures/time_scale.h"
#include "fixtures/wait.h"

namespace qxr::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct NoEvents : EventSink {
  Status emit(std::string_view, const Json&) override { return {}; }
};

// A tap registered in a fresh application state.
struct Tapped {
  std::shared_ptr<CaptionTap> tap = std::make_shared<CaptionTap>();
  std::shared_ptr<ManagedState> state = std::make_shared<ManagedState>();
  AppHandle app{std::make_shared<NoEvents>(), state};
  Tapped() { state->manage(tap); }
};

using testing::thread_count;

// A unix socket that accepts connections and never answers.
class SilentServer {
 public:
  explicit SilentServer(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~SilentServer() { ::close(fd_); }

 private:
  int fd_ = -1;
};

using testing::PrivateServer;

TEST(CaptionTapStart, AServerThatFailsOrHasNoOutputStartsNothing) {
  testing::TempDir dir;
  SilentServer silent(dir / "silent");
  PrivateServer empty(dir / "empty");
  struct Case {
    std::string server;
    std::string error;
    std::chrono::milliseconds at_least;  // the silent server is waited for
  };
  const Case cases[] = {
      {"unix:" + (dir / "none").string(), "Sound server connection failed: Connection refused",
       0ms},
      {"unix:" + (dir / "silent").string(), "Sound server connection failed: Timeout", 4500ms},
      {empty.address(), "No active render endpoints to tap", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    testing::ScopedEnv env({{"PULSE_SERVER", c.server}});
    // The start leaves the stop flag as it was, whichever that is.
    for (bool flag : {true, false}) {
      Tapped t;
      t.tap->stop_flag->store(flag);
      std::size_t threads = thread_count();
      auto started = std::chrono::steady_clock::now();
      auto s = start_caption_tap(t.app);
      auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
      // The whole start waits on the server at most 5 s.
      EXPECT_LT(took, 5s + testing::scaled(500ms));
      EXPECT_GE(took, c.at_least);
      EXPECT_EQ(t.tap->stop_flag->load(), flag);
      EXPECT_FALSE(t.tap->mixer_handle.lock()->has_value());
      EXPECT_EQ(thread_count(), threads);
      if (c.at_least > 0ms) break;  // once is enough for the slow case
    }
  }
}

TEST(CaptionTapStart, AStopEndsTheWaitsOnAStalledServer) {
  testing::TempDir dir;
  PrivateServer server(dir.path(), "load-module module-null-sink sink_name=qxr_stalled");
  testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
  Tapped t;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_caption_tap(t.app));
  std::this_thread::sleep_for(500ms);  // the pump records, the mixer is connected
  server.stall();
  // The mixer's first re-enumeration, 5 s after the start, waits on the
  // stalled server; the stop must not wait with it.
  std::this_thread::sleep_until(started + 5300ms);
  auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.tap->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing::scaled(1s));
}

// The wake-ups (voluntary context switches) so far of each thread of this
// process whose name begins with `prefix`, by thread id, with its name.
std::map<std::string, std::pair<std::string, long>> wakeups_of(const std::string& prefix) {
  std::map<std::string, std::pair<std::string, long>> out;
  for (auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream status(t.path() / "status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
      if (line.rfind(field, 0) == 0)
        out[t.path().filename().string()] = {name, std::stol(line.substr(field.size()))};
  }
  return out;
}

// Outputs that play nothing: each pump sleeps until the server has news of
// its sink, and the mixer, with nothing queued, until its re-enumeration;
// neither wakes on a timer to look at the stop flag. The stop still ends
// every one of those sleeps.
TEST(CaptionTapStart, AnIdleTapSleepsAndTheStopEndsItsSleeps) {
  testing::TempDir dir;
  PrivateServer server(dir.path(),
                       "load-module module-null-sink sink_name=qxr_idle_a\n"
                       "load-module module-null-sink sink_name=qxr_idle_b");
  testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
  std::size_t threads = thread_count();
  Tapped t;
  ::testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_caption_tap(t.app));
  // The pumps have opened their (corked) captures.
  std::this_thread::sleep_for(testing::scaled(500ms));
  auto before = wakeups_of("caption-tap-");
  std::this_thread::sleep_for(2s);
  auto after = wakeups_of("caption-tap-");
  // The first re-enumeration is 5 s after the start.
  const bool before_reenumeration = std::chrono::steady_clock::now() < started + 4900ms;
  ASSERT_EQ(after.size(), 3u);  // two pumps and the mixer
  for (auto& [tid, seen] : after) {
    auto& [name, woken] = seen;
    SCOPED_TRACE(name);
    ASSERT_EQ(before.count(tid), 1u);
    // Looking at the flag every 50 ms would be 40 wake-ups, a 100 ms
    // tick 20.
    if (name == "caption-tap-mix" && !before_reenumeration) continue;
    EXPECT_LE(woken - before[tid].second, 2);
  }
  auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.tap->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing::scaled(1s));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("\u26A0"), std::string::npos) << err;
  EXPECT_EQ(thread_count(), threads);
}

// Counts the chunks the tap emits.
struct CountedChunks : EventSink {
  std::atomic<int> chunks{0};
  Status emit(std::string_view name, const Json&) override {
    if (name == "system-audio-pcm") ++chunks;
    return {};
  }
};

// The server killed and started again under a running tap: the pumps end,
// and the next re-enumeration connects afresh and starts new ones.
TEST(CaptionTapStart, ARestartedServerIsTappedAgainAtTheNextReEnumeration) {
  testing::TempDir dir;
  PrivateServer server(dir.path(), "load-module module-null-sink sink_name=qxr_restarting");
  testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
  auto sink = std::make_shared<CountedChunks>();
  auto tap = std::make_shared<CaptionTap>();
  auto state = std::make_shared<ManagedState>();
  state->manage(tap);
  AppHandle app(sink, state);
  auto wait_chunks = [&](int above, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + testing::scaled(limit);
    while (sink->chunks.load() <= above && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return sink->chunks.load() > above;
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_caption_tap(app));
  {
    testing::Tone tone("qxr_restarting", 440, 48000, 2);
    ASSERT_TRUE(wait_chunks(0, 5s));
    server.kill();
  }
  ASSERT_TRUE(server.restart());
  std::this_thread::sleep_for(200ms);  // the pumps have seen the end
  int before = sink->chunks.load();
  testing::Tone again("qxr_restarting", 440, 48000, 2);
  // Within one re-enumeration (5 s) after the server is back, with room.
  EXPECT_TRUE(wait_chunks(before, 10s));
  EXPECT_TRUE(tap->stop());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("new endpoint appeared \u2014 "), std::string::npos) << err;
  EXPECT_EQ(err.find("Bad state"), std::string::npos) << err;
}

// A stop right after a start ends the pumps and the mixer while they still
// connect: a stop, not a failure, so nothing is said about it.
TEST(CaptionTapStart, QuickStopsSayNothingButStopped) {
  testing::TempDir dir;
  PrivateServer server(dir.path(),
                       "load-module module-null-sink sink_name=qxr_quick_a\n"
                       "load-module module-null-sink sink_name=qxr_quick_b");
  testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
  std::size_t threads = thread_count();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    Tapped t;
    ASSERT_TRUE(start_caption_tap(t.app));
    EXPECT_TRUE(t.tap->stop());
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("\u26A0"), std::string::npos) << err;
  EXPECT_EQ(thread_count(), threads);
}

// The mappings of this process that are as large as a thread's stack (the
// default size, with or without its guard page): a thread ended but never
// joined keeps its stack mapped.
std::size_t stack_mappings() {
  pthread_attr_t attr;
  std::size_t size = 0, guard = 0;
  if (::pthread_getattr_default_np(&attr) != 0) return 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_getguardsize(&attr, &guard);
  ::pthread_attr_destroy(&attr);
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%zx-%zx", &from, &to) != 2) continue;
    if (to - from == size || to - from == size - guard) ++n;
  }
  return n;
}

// Outputs that come and go under a running tap, five at a time: each round's
// pumps start at a re-enumeration and end when their sink goes; once they
// have, the threads are those of the start, the tap keeps no handle of an
// ended pump, and a second round maps no stack more than the first (an
// ended pump's stack is given back, for the next thread to take).
TEST(CaptionTapStart, PumpsOfOutputsThatWentAreJoined) {
  testing::TempDir dir;
  PrivateServer server(dir.path(), "load-module module-null-sink sink_name=qxr_staying");
  testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
  Tapped t;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_caption_tap(t.app));
  const std::size_t threads = thread_count();
  auto handles = [&] { return t.tap->pump_handles->lock()->size(); };
  std::vector<std::size_t> stacks;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> modules;
    for (int i = 0; i < 5; ++i)
      modules.push_back(server.pactl({"load-module", "module-null-sink",
                                      fmt::format("sink_name=qxr_coming_{}_{}", round, i)}));
    // Pumped from the next re-enumeration on (every 5 s).
    EXPECT_TRUE(testing::wait_for_state([&] { return thread_count() >= threads + 5; }, 7s, 20ms));
    for (auto& m : modules) server.pactl({"unload-module", m.substr(0, m.find('\n'))});
    EXPECT_TRUE(testing::wait_for_state([&] { return thread_count() <= threads; }, 2s, 20ms));
    EXPECT_TRUE(testing::wait_for_state([&] { return handles() == 1; }, 1s, 20ms))
        << handles() << " pump handles";
    stacks.push_back(stack_mappings());
  }
  EXPECT_TRUE(t.tap->stop());
  ::testing::internal::GetCapturedStderr();
  EXPECT_LE(stacks[1], stacks[0]);
}

TEST(CaptionTapStart, PoisonedLocksAnswerTheirTexts) {
  ASSERT_TRUE(testing::pulse_available());
  enum class Lock { Mixer, Pumps, Queues };
  struct Case {
    Lock poisoned;
    bool start;  // start_caption_tap, else CaptionTap::stop
    std::string error;
  };
  const Case cases[] = {
      {Lock::Mixer, true, "CaptionTap mixer lock poisoned"},
      {Lock::Mixer, false, "CaptionTap mixer lock poisoned"},
      {Lock::Pumps, false, "CaptionTap pumps lock poisoned"},
      // Found only once the outputs are listed, on the test server.
      {Lock::Queues, true, "CaptionTap queues lock poisoned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + (c.start ? " (start)" : " (stop)"));
    Tapped t;
    t.tap->stop_flag->store(true);
    if (c.poisoned == Lock::Mixer) t.tap->mixer_handle.poison();
    if (c.poisoned == Lock::Pumps) t.tap->pump_handles->poison();
    if (c.poisoned == Lock::Queues) t.tap->queues->poison();
    std::size_t threads = thread_count();
    auto s = c.start ? start_caption_tap(t.app) : t.tap->stop();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(thread_count(), threads) << "a thread was started";
    EXPECT_FALSE(t.tap->mixer_handle.lock()->has_value());
    // A start that got as far as the queues had cleared the stop flag; the
    // others never reach it, and a stop sets it first.
    EXPECT_EQ(t.tap->stop_flag->load(), !(c.start && c.poisoned == Lock::Queues));
  }
}

}  // namespace
}  // namespace qxr::audio
