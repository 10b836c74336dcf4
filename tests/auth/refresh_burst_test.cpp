// A burst of page calls behind one token refresh held at the fake back end:
// the driver must answer them all without starting a thread per call, also
// when its address space leaves no room for more threads. And behind an
// auth service that accepts and never answers: the calls share the one
// exchange's failure, and the commands that need no token answer
// meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "auth/address_space.h"
#include "auth/persisted_auth.h"
#include "core/runtime.h"
#include "fixtures/drive.h"
#include "fixtures/fake_backend.h"
#include "fixtures/temp_dir.h"
#include "fixtures/time_scale.h"
#include "fixtures/wait.h"

namespace qxr::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call_line;

constexpr bool kSanitized = !testing::kAddressSpaceLimitWorks;

// The process's threads, and those of them named `name`.
struct ThreadCount {
  std::size_t all = 0;
  std::size_t named = 0;
};

ThreadCount count_threads(pid_t pid, const std::string& name) {
  ThreadCount count;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ++count.all;
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ++count.named;
  }
  return count;
}

using testing::address_space;
using testing::set_address_space_limit;

TEST(RefreshBurst, CallsWaitingBehindAHeldRefreshAreAllAnsweredWithinTheThreadBound) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through scripts/test";
  constexpr int kWaiting = 2000;
  struct Case {
    const char* name;
    // The driver's address space may grow by this much while the calls
    // wait: room for far fewer threads than calls; 0 leaves it unlimited.
    rlim_t room;
  };
  const Case cases[] = {{"no limit", 0}, {"address space for about 64 more threads", 512 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.room != 0 && kSanitized) {
      std::printf(
          "[ SKIPPED  ] %s: a sanitizer's own mappings need an address space without a "
          "limit\n",
          c.name);
      continue;
    }
    testing::TempDir home;
    testing::FakeBackend backend;
    backend.script("refresh", Json::array({{{"gate", "refresh"}}}));
    testing::DriveOptions options;
    options.env = {{"HOME", home.path().string()},
                   {"XDG_DATA_HOME", (home / ".local/share").string()},
                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                   {"QXR_TEST_SERVICE_CA", backend.ca_file().string()}};
    options.timeout = 120s;  // scaled by wait()
    testing::DriveProcess driver(options);
    driver.send(call_line("update_auth_tokens",
                          {{"accessToken", "acc-burst"},
                           {"refreshToken", "ref-burst"},
                           {"authApiBaseUrl", backend.service_url()}},
                          "session"));
    ASSERT_TRUE(driver.wait_replies(1));
    driver.send(call_line("refresh_auth_and_get_headers", {}, 0));
    ASSERT_TRUE(backend.wait_held("refresh"));

    if (c.room != 0) {
      rlim_t used = address_space(driver.pid());
      ASSERT_GT(used, 0u);
      ASSERT_TRUE(set_address_space_limit(driver.pid(), used + c.room));
    }
    for (int i = 1; i < kWaiting; ++i)
      ASSERT_TRUE(driver.send(call_line("refresh_auth_and_get_headers", {}, i)))
          << "the driver ended at call " << i << ": " << driver.wait().err;
    // An inline command: answered once every call before it was dispatched.
    driver.send(call_line("is_msix_packaged", {}, "dispatched"));
    const auto until = std::chrono::steady_clock::now() + testing::scaled(60s);
    while (driver.so_far().reply("dispatched") == nullptr) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (!driver.wait_replies(driver.so_far().replies.size() + 1, left)) break;
    }
    ASSERT_NE(driver.so_far().reply("dispatched"), nullptr)
        << "the driver ended or stalled: " << driver.so_far().err;

    ThreadCount threads = count_threads(driver.pid(), "qxr-worker");
    EXPECT_LE(threads.named, rt::kMaxWorkerThreads);
    EXPECT_LT(threads.all, rt::kMaxWorkerThreads + 64);
    // The answers make exchanges of their own, which need memory besides
    // the threads'.
    if (c.room != 0) {
      ASSERT_TRUE(set_address_space_limit(driver.pid(), RLIM_INFINITY));
    }

    backend.open_gate("refresh");
    ASSERT_TRUE(driver.wait_replies(kWaiting + 2, testing::scaled(std::chrono::milliseconds(60s))))
        << driver.so_far().replies.size() << " replies; " << driver.so_far().err;
    auto result = driver.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    for (int i = 0; i < kWaiting; ++i) {
      const auto* reply = result.reply(i);
      ASSERT_NE(reply, nullptr) << "call " << i;
      // A call taken once an exchange had changed the session makes one of
      // its own, which may find the session changed again by another.
      if (reply->ok()) {
        EXPECT_TRUE(reply->value().contains("Authorization")) << reply->line;
      } else {
        EXPECT_TRUE(reply->err() == "Session changed during token refresh" ||
                    reply->err().find("could not be started") != std::string::npos)
            << reply->line;
      }
    }
    clear_persisted_auth();
  }
}

// A TCP listener on loopback that accepts every connection and never
// sends a byte: a TLS handshake with it waits until the client gives up.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_all(); });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : accepted_fds_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept_all() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      accepted_fds_.push_back(client);  // held open, never answered
      ++accepted_;
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> accepted_fds_;  // the accepting thread's
  std::thread thread_;
};

TEST(RefreshBurst, AnExchangeThatNeverEndsHoldsBackNoCommandAndFailsForAllAtOnce) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through scripts/test";
  constexpr int kWaiting = 600;
  // The refresh's connect limit, which ends the TLS handshake with a
  // server that never answers.
  constexpr auto kConnectLimit = 30s;
  SilentServer auth;
  ASSERT_GT(auth.port(), 0);
  testing::TempDir home;
  testing::DriveOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"XDG_DATA_HOME", (home / ".local/share").string()},
                 {"XDG_CONFIG_HOME", (home / ".config").string()}};
  options.timeout = 120s;  // scaled by wait()
  testing::DriveProcess driver(options);
  driver.send(call_line("update_auth_tokens",
                        {{"accessToken", "acc-silent"},
                         {"refreshToken", "ref-silent"},
                         {"authApiBaseUrl", "https://127.0.0.1:" + std::to_string(auth.port())}},
                        "session"));
  ASSERT_TRUE(driver.wait_replies(1));
  for (int i = 0; i < kWaiting; ++i)
    ASSERT_TRUE(driver.send(call_line("refresh_auth_and_get_headers", {}, i)));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::wait_for_state([&] { return auth.accepted() == 1; }, 10s))
      << "the exchange has begun";

  // Commands that need no token answer while the exchange waits.
  driver.send(call_line("get_default_recordings_directory", {}, "directory"));
  driver.send(call_line("finalize_recording_sink", {}, "finalize"));
  auto until = std::chrono::steady_clock::now() + testing::scaled(10s);
  while ((driver.so_far().reply("directory") == nullptr ||
          driver.so_far().reply("finalize") == nullptr) &&
         std::chrono::steady_clock::now() < until)
    driver.wait_replies(driver.so_far().replies.size() + 1, 100ms);
  ASSERT_NE(driver.so_far().reply("directory"), nullptr) << driver.so_far().err;
  ASSERT_NE(driver.so_far().reply("finalize"), nullptr) << driver.so_far().err;
  EXPECT_TRUE(driver.so_far().reply("directory")->ok()) << driver.so_far().reply("directory")->line;
  EXPECT_LT(driver.so_far().replies.size(), static_cast<std::size_t>(kWaiting))
      << "the exchange has not ended yet";
  EXPECT_EQ(auth.accepted(), 1u);

  // The exchange's failure answers every call that waited for it.
  const auto wait_for = kConnectLimit - (std::chrono::steady_clock::now() - sent);
  ASSERT_TRUE(driver.wait_replies(kWaiting + 3,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      wait_for + testing::scaled(std::chrono::milliseconds(30s)))))
      << driver.so_far().replies.size() << " replies; " << driver.so_far().err;
  std::string failure;
  for (int i = 0; i < kWaiting; ++i) {
    const auto* reply = driver.so_far().reply(i);
    ASSERT_NE(reply, nullptr) << "call " << i;
    ASSERT_FALSE(reply->ok()) << reply->line;
    if (i == 0) failure = reply->err();
    EXPECT_EQ(reply->err(), failure);
  }
  EXPECT_EQ(failure.rfind("Failed to refresh token: ", 0), 0u) << failure;
  EXPECT_EQ(auth.accepted(), 1u) << "one exchange for all of them";

  // A later call tries again.
  driver.send(call_line("refresh_auth_and_get_headers", {}, "again"));
  EXPECT_TRUE(testing::wait_for_state([&] { return auth.accepted() == 2; }, 10s));
  driver.kill(SIGKILL);
  clear_persisted_auth();
}

}  // namespace
}  // namespace qxr::auth
