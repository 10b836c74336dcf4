// A burst of page calls behind one token refresh held at the fake back end:
// every waiting call holds a task of the run-time, and the driver must
// answer them all without starting a thread per call, also when its
// address space leaves no room for more threads.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "auth/persisted_auth.h"
#include "core/runtime.h"
#include "fixtures/drive.h"
#include "fixtures/fake_backend.h"
#include "fixtures/temp_dir.h"
#include "fixtures/time_scale.h"

namespace qxr::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call_line;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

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

// The process's address space in bytes (VmSize), or 0.
rlim_t address_space(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}

bool set_address_space_limit(pid_t pid, rlim_t bytes) {
  rlimit limit{bytes, RLIM_INFINITY};  // the soft limit, which a later call may raise again
  return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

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

}  // namespace
}  // namespace qxr::auth
