// A running instance under a real display and session bus receives the
// deep links of later starts as "deep-link-received" events on its page.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "fixtures/time_scale.h"

namespace {

using qxr::testing::Child;
using qxr::testing::Clock;

class SecondInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a session bus (scripts/test starts one)";
    ::setenv("QXR_TEST_MODE", "listen", 1);
    ::setenv("QXR_TEST_APP_ID", ("com.quorvella.ai.test.s" + std::to_string(::getpid())).c_str(),
             1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    primary_ =
        std::make_unique<Child>(std::vector<std::string>{QXR_WITH_DISPLAY, QXR_HARNESS_PATH});
    auto deadline = Clock::now() + qxr::testing::scaled(std::chrono::seconds(30));
    while (auto l = primary_->line(deadline))
      if (*l == "READY") return;
    FAIL() << "the running instance never listened";
  }
  void TearDown() override {
    if (!primary_) return;
    // Only a running instance can be asked to quit: without one, the start
    // would become the running instance itself.
    if (primary_->running()) start({"--harness-quit"});
    auto status = primary_->wait_until(Clock::now() + qxr::testing::scaled(kStartLimit));
    if (!status) {
      primary_->kill();
      ADD_FAILURE() << "the running instance did not quit; killed";
      return;
    }
    EXPECT_EQ(*status, 0) << primary_->err();
  }

  // A later start that has not ended by then never will: registration
  // gives up on a running instance that does not answer after 25 s, and a
  // start that found none has become the running instance itself.
  static constexpr std::chrono::seconds kStartLimit{30};

  // Starts the program again with `args`; answers its exit status, or
  // nothing when it had to be killed (the case then fails).
  std::optional<int> start(std::vector<std::string> args) {
    args.insert(args.begin(), QXR_HARNESS_PATH);
    Child later(args);
    if (auto status = later.wait_until(Clock::now() + qxr::testing::scaled(kStartLimit)))
      return status;
    later.kill();
    ADD_FAILURE() << "the later start " << ::testing::PrintToString(args)
                  << " did not end; killed. The running instance " << running_instance()
                  << "\nThe later start's standard error: " << later.err();
    return std::nullopt;
  }

  std::string running_instance() {
    if (primary_->running()) return "still runs.";
    return "had ended with " + std::to_string(primary_->wait()) + ": " + primary_->err();
  }

  // The events the running instance received for one later start.
  std::vector<std::string> events_of(const std::vector<std::string>& args, int round) {
    EXPECT_EQ(start(args), 0);
    const std::string sentinel = "quorvella://sentinel/" + std::to_string(round);
    EXPECT_EQ(start({sentinel}), 0);
    std::vector<std::string> out;
    auto deadline = Clock::now() + qxr::testing::scaled(std::chrono::seconds(10));
    while (auto l = primary_->line(deadline)) {
      if (l->rfind("EVENT ", 0) != 0) continue;
      std::string payload = l->substr(6);
      if (payload == "[\"" + sentinel + "\"]") return out;
      out.push_back(payload);
    }
    ADD_FAILURE() << "no sentinel event";
    return out;
  }

  std::unique_ptr<Child> primary_;
};

TEST_F(SecondInstance, DeliversExactlyTheDeepLinksOfEachStart) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {{"quorvella://auth/callback?code=abc&state=x%20y#frag", "--minimized"},
       {R"(["quorvella://auth/callback?code=abc&state=x%20y#frag"])"}},
      {{"QUORVELLA://auth/callback"}, {}},
      {{"quorvella:/auth/callback"}, {}},
      {{"quorvella://first", "--flag", "quorvella://second?x=1"},
       {R"(["quorvella://first"])", R"(["quorvella://second?x=1"])"}},
      {{}, {}},
      {{"quorvella://"}, {R"(["quorvella://"])"}},
      {{" quorvella://leading-blank", "https://quorvella.ai/"}, {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A later start would otherwise take over as the running instance.
    ASSERT_TRUE(primary_->running()) << "the running instance " << running_instance();
    EXPECT_EQ(events_of(c.args, round++), c.events);
  }
}

}  // namespace
