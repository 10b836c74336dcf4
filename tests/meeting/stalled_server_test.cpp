// The detector against a sound server of the test's own that stops
// answering: a stop takes effect within one step whatever the server does.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/process.h"
#include "fixtures/pulse.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/time_scale.h"
#include "fixtures/wait.h"
#include "meeting/detector.h"

namespace qxr::meeting {
namespace {

using namespace std::chrono_literals;

struct Recorded : EventSink {
  std::mutex m;
  std::vector<std::string> names;
  Status emit(std::string_view name, const Json&) override {
    std::lock_guard lock(m);
    names.emplace_back(name);
    return {};
  }
};

TEST(MeetingDetectorStalledServer, AStopDuringAScanReturnsWithinAStep) {
  testing::TempDir dir;
  testing::PrivateServer server(dir.path());
  testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
  auto sink = std::make_shared<Recorded>();
  AppHandle app(sink, std::make_shared<ManagedState>());
  server.stall();
  for (int round = 0; round < 3; ++round) {
    MeetingDetector detector;
    ASSERT_TRUE(detector.start(app));  // the machine's store: its scan waits on the server
    std::this_thread::sleep_for(300ms);
    auto t0 = std::chrono::steady_clock::now();
    detector.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kScanStep + testing::scaled(750ms))
        << "round " << round;
  }
  std::lock_guard lock(sink->m);
  EXPECT_TRUE(sink->names.empty());
}

// Idle clients of a server: sockets connected and never spoken on, each
// counted against the server's limit of connections.
class IdleClients {
 public:
  IdleClients(const std::string& socket, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  ~IdleClients() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

// A meeting client recording from the private server's microphone while
// the server cannot be asked (stopped, or refusing every new connection):
// the meeting goes on, and no "meeting-ended" is emitted before, during or
// after.
TEST(MeetingDetectorStalledServer, AServerThatCannotBeAskedEndsNoMeeting) {
  struct Case {
    const char* what;
    std::chrono::milliseconds outage;
    bool stall;  // else 80 idle clients fill the server's connections
  };
  const Case cases[] = {{"stalled", 8s, true}, {"refusing", 3s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    testing::PrivateServer server(dir.path(),
                                  "load-module module-null-sink sink_name=qxr_room_feed\n"
                                  "load-module module-remap-source source_name=qxr_room "
                                  "master=qxr_room_feed.monitor\n"
                                  "set-default-source qxr_room");
    testing::ScopedEnv env({{"PULSE_SERVER", server.address()}});
    auto exe = dir / "opt" / "zoom" / "zoom";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(*process::find_in_path("parecord"), exe);
    auto client = process::spawn(exe, {"--record", "--raw", "-d", "qxr_room"});
    ASSERT_TRUE(client);
    auto sink = std::make_shared<Recorded>();
    AppHandle app(sink, std::make_shared<ManagedState>());
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto names = [&] {
      std::lock_guard lock(sink->m);
      return sink->names;
    };
    // A scan every half second.
    std::thread detector([&] {
      run_meeting_detector(
          running, app, [&] { return platform::machine_consent_store(running.get()); }, 25ms);
    });
    const std::vector<std::string> detected = {"meeting-detected"};
    bool seen = testing::wait_for_state([&] { return !names().empty(); }, 5s, 20ms);
    if (seen) {
      if (c.stall) {
        server.stall();
        std::this_thread::sleep_for(c.outage);
        server.resume();
      } else {
        IdleClients idle((dir.path() / "native").string(), 80);
        std::this_thread::sleep_for(c.outage);
      }
      std::this_thread::sleep_for(1500ms);  // scans that read the server again
    }
    running->store(false);
    detector.join();
    client->kill(SIGTERM);
    (void)client->wait();
    EXPECT_TRUE(seen) << "the client was never detected";
    EXPECT_EQ(names(), detected);
  }
}

}  // namespace
}  // namespace qxr::meeting
