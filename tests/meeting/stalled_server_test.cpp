// The detector against a sound server of the test's own that stops
// answering: a stop takes effect within one step whatever the server does.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/pulse.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/time_scale.h"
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

}  // namespace
}  // namespace qxr::meeting
