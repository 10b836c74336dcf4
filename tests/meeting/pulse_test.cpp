// start_meeting_detector and stop_meeting_detector through the headless
// driver, with recorders of the test PulseAudio server posing as meeting
// clients by the path of their executable.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/process.h"
#include "fixtures/drive.h"
#include "fixtures/pulse.h"
#include "fixtures/temp_dir.h"
#include "fixtures/time_scale.h"

namespace qxr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of parecord at `dir/relative`, recording the default microphone
// (asked for by option: the tool picks its mode from its own name).
class Recorder {
 public:
  Recorder(const fs::path& dir, const fs::path& relative) {
    auto exe = dir / relative;
    fs::create_directories(exe.parent_path());
    fs::copy_file(*process::find_in_path("parecord"), exe);
    fs::permissions(exe, fs::perms::owner_all);
    auto child = process::spawn(exe, {"--record", "--raw", "-d", kMicrophone});
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (child) child_.emplace(std::move(child).value());
    // Until the server lists its stream.
    std::string listed = "application.process.binary = \"" + exe.filename().string() + "\"";
    for (int i = 0; i < 100 && pactl({"list", "source-outputs"}).find(listed) == std::string::npos;
         ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_NE(pactl({"list", "source-outputs"}).find(listed), std::string::npos) << "not recording";
  }
  ~Recorder() { end(); }
  void end() {
    if (child_) {
      child_->kill(SIGTERM);
      (void)child_->wait();
      child_.reset();
    }
  }

 private:
  std::optional<process::Child> child_;
};

// Reads from the driver until an event named `name` has arrived (or the
// time is up); answers how many such events there are.
std::size_t wait_event(DriveProcess& p, const std::string& name, std::chrono::milliseconds limit) {
  auto count = [&] {
    std::size_t n = 0;
    for (auto& e : p.so_far().events) n += e.name == name;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + limit;
  while (count() == 0 && std::chrono::steady_clock::now() < until)
    p.wait_replies(p.so_far().replies.size() + 1, 50ms);
  return count();
}

class MeetingPulse : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pulse_available()); }
  TempDir dir_;
};

TEST_F(MeetingPulse, ARecorderAtTheClientsPathIsAMeetingUntilItEnds) {
  Recorder zoom(dir_.path(), "opt/zoom/zoom");
  DriveProcess p;
  ASSERT_TRUE(p.send(call_line("start_meeting_detector", Json::object(), 1)));
  ASSERT_EQ(wait_event(p, "meeting-detected", testing::scaled(3s)), 1u) << p.so_far().out;
  zoom.end();
  // The next scan, at most 5 s later, finds nothing in use.
  ASSERT_EQ(wait_event(p, "meeting-ended", 5s + testing::scaled(2s)), 1u) << p.so_far().out;
  ASSERT_TRUE(p.send(call_line("stop_meeting_detector", Json::object(), 2)));
  auto out = p.wait();
  ASSERT_EQ(out.replies.size(), 2u);
  for (auto& r : out.replies) EXPECT_TRUE(r.ok() && r.value().is_null()) << r.line.dump();
  ASSERT_EQ(out.events.size(), 2u) << out.out;
  EXPECT_EQ(out.events[0].payload, Json({{"app", "zoom"}}));
  EXPECT_TRUE(out.events[1].payload.is_null());
}

TEST_F(MeetingPulse, ARecorderOfAnotherNameIsNoMeeting) {
  Recorder other(dir_.path(), "opt/recorder/zoomless");
  DriveProcess p;
  ASSERT_TRUE(p.send(call_line("start_meeting_detector", Json::object(), 1)));
  ASSERT_TRUE(p.wait_replies(1));
  std::this_thread::sleep_for(1s);  // the first scan runs at once
  ASSERT_TRUE(p.send(call_line("stop_meeting_detector", Json::object(), 2)));
  auto out = p.wait();
  EXPECT_EQ(out.replies.size(), 2u);
  EXPECT_TRUE(out.events.empty()) << out.out;
}

}  // namespace
}  // namespace qxr::testing
