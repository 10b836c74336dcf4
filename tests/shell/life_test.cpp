// The shell's life beyond a quiet start: the web process ending under it.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child.h"

namespace qxr::testing {
namespace {

using ::testing::HasSubstr;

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
  auto deadline = [] { return Clock::now() + std::chrono::seconds(30); };
  ASSERT_EQ(app.line_starting("LOADED ", deadline()), "listener|");
  std::set<pid_t> killed;
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    std::set<pid_t> web = web_processes_of(app.pid());
    ASSERT_EQ(web.size(), 1u);
    ASSERT_FALSE(killed.contains(*web.begin())) << "the same web process as before";
    ASSERT_EQ(::kill(*web.begin(), SIGKILL), 0);
    killed.insert(*web.begin());
    auto shown = app.line_starting("LOADED ", deadline());
    ASSERT_TRUE(shown);
    if (round <= 3) {
      EXPECT_EQ(*shown, "listener|");
    } else {
      EXPECT_THAT(*shown, HasSubstr("The view stopped"));
      EXPECT_THAT(*shown, HasSubstr("Reload"));
    }
  }
  // The stopped page's link brings the page back.
  EXPECT_EQ(app.line_starting("LOADED ", deadline()), "listener|");
  // Each end is logged at error level with its reason (no logger is set up
  // in the harness, so errors go to standard error).
  EXPECT_TRUE(app.err_contains("stopped page", deadline())) << app.err();
  EXPECT_EQ(count(app.err(), "web process ended"), 4) << app.err();
  EXPECT_EQ(count(app.err(), "crashed"), 4) << app.err();
  EXPECT_THAT(app.err(), HasSubstr("ERROR"));
}

}  // namespace
}  // namespace qxr::testing
