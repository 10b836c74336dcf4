// A running instance under a real display and session bus receives the
// deep links of later starts as "deep-link-received" events on its page.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A child process with its standard output on a pipe.
class Child {
 public:
  Child(std::vector<std::string> argv, bool capture) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (capture) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  ~Child() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      wait();
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The next line of output, or nothing by the deadline or at the end.
  std::optional<std::string> line(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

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
        std::make_unique<Child>(std::vector<std::string>{QXR_WITH_DISPLAY, QXR_HARNESS_PATH}, true);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (auto l = primary_->line(deadline))
      if (*l == "READY") return;
    FAIL() << "the running instance never listened";
  }
  void TearDown() override {
    if (!primary_) return;
    start({"--harness-quit"});
    EXPECT_EQ(primary_->wait(), 0);
  }

  // Starts the program again with `args`; answers its exit status.
  int start(std::vector<std::string> args) {
    args.insert(args.begin(), QXR_HARNESS_PATH);
    return Child(args, false).wait();
  }

  // The events the running instance received for one later start.
  std::vector<std::string> events_of(const std::vector<std::string>& args, int round) {
    EXPECT_EQ(start(args), 0);
    const std::string sentinel = "quorvella://sentinel/" + std::to_string(round);
    EXPECT_EQ(start({sentinel}), 0);
    std::vector<std::string> out;
    auto deadline = Clock::now() + std::chrono::seconds(10);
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
    EXPECT_EQ(events_of(c.args, round++), c.events);
  }
}

}  // namespace
