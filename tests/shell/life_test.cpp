// The shell's life beyond a quiet start: the web process ending under it, a
// start without a session bus, a start whose bus registration fails, and
// the work a start holds back until its page is up.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child.h"
#include "fixtures/files.h"
#include "fixtures/temp_dir.h"
#include "fixtures/time_scale.h"

namespace qxr::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNoBus =
    "no session bus: single instance and the hand-over of deep links are off";

// The web processes (WebKitWebProcess, shown by the kernel as
// "WebKitWebProces") among the descendants of `root`.
std::set<pid_t> web_processes_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string number = entry.path().filename();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t pid = std::atoi(stat.c_str());
    name[pid] = stat.substr(open + 1, close - open - 1);
    parent[pid] = std::atoi(stat.c_str() + close + 4);
  }
  std::set<pid_t> out;
  for (const auto& [pid, comm] : name) {
    if (comm != "WebKitWebProces") continue;
    for (pid_t p = parent[pid]; p > 1; p = parent[p])
      if (p == root) {
        out.insert(pid);
        break;
      }
  }
  return out;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(WebProcess, AKilledOneIsReplacedThreeTimesAMinuteThenTheViewOffersAReload) {
  Child app({QXR_WITH_DISPLAY, QXR_HARNESS_PATH},
            {{"QXR_TEST_MODE", "lifecycle"},
             {"QXR_TEST_APP_ID", "com.quorvella.ai.test.l" + std::to_string(::getpid())},
             {"NO_AT_BRIDGE", "1"}});
  auto deadline = [] { return Clock::now() + qxr::testing::scaled(std::chrono::seconds(30)); };
  ASSERT_EQ(app.line_starting("LOADED ", deadline()), "listener|");
  // The times of the kills the page came back after. The program counts from
  // when it sees each end, a little after the kill: within `slack` of the
  // minute either answer is right. A machine slow enough to take a minute
  // for three reloads gets a reload at the fourth kill, and the kills go on.
  constexpr auto kMinute = std::chrono::seconds(60);
  const auto slack = qxr::testing::scaled(std::chrono::seconds(1));
  std::vector<Clock::time_point> reloads;
  std::set<pid_t> killed;
  bool stopped = false;
  int round = 0;
  while (!stopped && round < 6) {
    SCOPED_TRACE("kill " + std::to_string(++round));
    std::set<pid_t> web = web_processes_of(app.pid());
    ASSERT_EQ(web.size(), 1u);
    ASSERT_FALSE(killed.contains(*web.begin())) << "the same web process as before";
    ASSERT_EQ(::kill(*web.begin(), SIGKILL), 0);
    const auto at = Clock::now();
    killed.insert(*web.begin());
    auto reloads_within = [&](Clock::duration span) {
      return std::count_if(reloads.begin(), reloads.end(),
                           [&](Clock::time_point t) { return at - t < span; });
    };
    auto shown = app.line_starting("LOADED ", deadline());
    ASSERT_TRUE(shown);
    stopped = shown->find("The view stopped") != std::string::npos;
    if (reloads_within(kMinute + slack) < 3) {
      EXPECT_FALSE(stopped) << *shown;
    } else if (reloads_within(kMinute - slack) >= 3) {
      EXPECT_TRUE(stopped) << *shown;
    }
    if (stopped) {
      EXPECT_THAT(*shown, HasSubstr("Reload"));
    } else {
      EXPECT_EQ(*shown, "listener|");
      reloads.push_back(at);
    }
  }
  if (!stopped)
    GTEST_SKIP() << "three reloads took over a minute on this machine " << round << " times";
  EXPECT_GE(round, 4);
  // The stopped page's link brings the page back.
  EXPECT_EQ(app.line_starting("LOADED ", deadline()), "listener|");
  // Each end is logged at error level with its reason (no logger is set up
  // in the harness, so errors go to standard error).
  EXPECT_TRUE(app.err_contains("stopped page", deadline())) << app.err();
  EXPECT_EQ(count(app.err(), "web process ended"), round) << app.err();
  EXPECT_EQ(count(app.err(), "crashed"), round) << app.err();
  EXPECT_THAT(app.err(), Not(HasSubstr(kNoBus))) << "a session bus is there";
  EXPECT_THAT(app.err(), HasSubstr("ERROR"));
}

// The program's environment for a start with its own data folder.
Child::Env program_env(const TempDir& home, const std::string& bus) {
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus},
          {"NO_AT_BRIDGE", "1"},
          {"SENTRY_DSN", std::nullopt},
          {"QXR_LOG", std::nullopt}};
}

// Every log file the program wrote, one after the other.
std::string log_text(const TempDir& home) {
  std::string out;
  std::error_code error;
  for (const auto& f : std::filesystem::directory_iterator(home / "data/QuorvellaAI/logs", error))
    out += read_file(f.path());
  return out;
}

TEST(SessionBus, WithoutOneTheProgramWarnsOnceThatSingleInstanceIsOff) {
  TempDir home;
  Child app({QXR_WITH_DISPLAY, QXR_PROGRAM_PATH},
            program_env(home, "unix:path=" + (home / "no-bus").string()));
  const auto deadline = Clock::now() + qxr::testing::scaled(std::chrono::seconds(30));
  ASSERT_TRUE(app.err_contains(kNoBus, deadline)) << app.err();
  while (log_text(home).find(kNoBus) == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(log_text(home), HasSubstr(kNoBus));
  EXPECT_THAT(log_text(home), HasSubstr("WARN"));
  EXPECT_EQ(count(app.err(), kNoBus), 1) << app.err();
}

// WebKit's network process makes the storage folder once it has started
// the webview's session, a while after the program's start (seconds on a
// loaded machine); the page has loaded through it by then or soon after.
TEST(WebviewStorage, LivesUnderTheProductFolder) {
  TempDir home;
  auto env = program_env(home, "unix:path=" + (home / "no-bus").string());
  env["QXR_LOG"] = "debug";  // for the start-up steps
  Child app({QXR_WITH_DISPLAY, QXR_PROGRAM_PATH}, env);
  // Waits for `done` while reading the program's output, until it ends.
  auto wait_for = [&app](auto done, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + qxr::testing::scaled(bound);
    while (!done() && Clock::now() < deadline)
      if (app.wait_until(Clock::now() + std::chrono::milliseconds(50))) break;
  };
  const auto loaded = [&] {
    return log_text(home).find("step=\"page loaded\"") != std::string::npos;
  };
  wait_for(loaded, std::chrono::seconds(60));
  ASSERT_TRUE(loaded()) << app.err();
  const auto storage = home / "data/QuorvellaAI/webview/storage";
  wait_for([&] { return std::filesystem::exists(storage); }, std::chrono::seconds(30));
  EXPECT_TRUE(std::filesystem::exists(storage));
  EXPECT_TRUE(std::filesystem::exists(home / "cache/QuorvellaAI/webview"));
  EXPECT_FALSE(std::filesystem::exists(home / "data/quorvella-ai"));
  EXPECT_FALSE(std::filesystem::exists(home / "cache/quorvella-ai"));
}

// A private bus that refuses the program's name to everyone.
class RefusingBus {
 public:
  explicit RefusingBus(const TempDir& dir) {
    write_file(dir / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + (dir / "bus").string() +
                                     R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <deny own="com.quorvella.ai"/>
  </policy>
</busconfig>
)");
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                 "--config-file=" + (dir / "bus.conf").string()});
    address_ = daemon_->line(Clock::now() + scaled(std::chrono::seconds(10))).value_or("");
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

TEST(ShellRun, AFailedBusRegistrationIsAnUnrecoverableError) {
  TempDir home;
  RefusingBus bus(home);
  ASSERT_FALSE(bus.address().empty());
  Child app({QXR_WITH_DISPLAY, QXR_PROGRAM_PATH}, program_env(home, bus.address()));
  EXPECT_EQ(app.wait_until(Clock::now() + scaled(std::chrono::seconds(30))), -SIGABRT) << app.err();
  app.err_contains("\n", Clock::now() + scaled(std::chrono::seconds(5)));
  // The crash handler's lines, with the shell's error.
  EXPECT_THAT(app.err(), HasSubstr("PANIC CAUGHT: "));
  EXPECT_THAT(app.err(), HasSubstr("Message: running the application failed: "));
  EXPECT_THAT(app.err(), HasSubstr("com.quorvella.ai"));
}

// Seconds since boot (the clock of /proc/uptime) at which process `pid`
// was started.
double boot_seconds_at_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;  // field 22: start time in ticks
  return std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(Start, TheEncoderProbeRunsFfmpegOnlyOnceThePageHasLoaded) {
  TempDir home;
  const auto runs = home / "ffmpeg-runs";
  // Found first, from the working folder; notes when each probe ran.
  write_script(home / "binaries/linux/ffmpeg",
               "cut -d' ' -f1 /proc/uptime >> " + runs.string() + "\nexit 1\n");
  auto env = program_env(home, std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  env["QXR_LOG"] = "warn,app_lib::startup=debug";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  Child app({QXR_WITH_DISPLAY, QXR_PROGRAM_PATH}, env);
  std::filesystem::current_path(cwd);
  const double started = boot_seconds_at_start(app.pid());

  const std::string step = "step=\"page loaded\" ms=";
  const auto deadline = Clock::now() + qxr::testing::scaled(std::chrono::seconds(30));
  // The log's lines go to standard output.
  std::optional<std::string> line;
  while ((line = app.line(deadline)) && line->find(step) == std::string::npos) {
  }
  ASSERT_TRUE(line) << "no page loaded";
  const double loaded = started + std::stod(line->substr(line->find(step) + step.size())) / 1000;
  std::vector<double> at;
  while (at.size() < 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    at.clear();
    std::istringstream in(read_file(runs));
    for (std::string line; std::getline(in, line);) at.push_back(std::stod(line));
  }
  ASSERT_EQ(at.size(), 3u) << "nvenc, qsv and amf are each tried once";
  // Both clocks count in hundredths of a second.
  for (double t : at) EXPECT_GE(t, loaded - 0.03) << "an FFmpeg run started before the page loaded";
}

}  // namespace
}  // namespace qxr::testing
