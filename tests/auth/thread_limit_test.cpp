// The stored session's changes once the driver's address space leaves no
// room for another thread: the Secret Service's calls run on the store's
// two threads, started with the first call, and need no new one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "auth/address_space.h"
#include "auth/persisted_auth.h"
#include "fixtures/drive.h"
#include "fixtures/temp_dir.h"

namespace qxr::auth {
namespace {

using testing::call_line;

TEST(ThreadLimit, TheStoreSavesWithoutStartingAThread) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through scripts/test";
  if (!testing::kAddressSpaceLimitWorks)
    GTEST_SKIP() << "a sanitizer's own mappings need an address space without a limit";
  clear_persisted_auth();
  testing::TempDir home;
  testing::DriveOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"XDG_DATA_HOME", (home / ".local/share").string()},
                 {"XDG_CONFIG_HOME", (home / ".config").string()},
                 {"MALLOC_ARENA_MAX", "2"}};
  testing::DriveProcess driver(options);
  // Start-up has read the stored session: the store's threads run.
  driver.send(call_line("get_auth_headers", {}, 1));
  ASSERT_TRUE(driver.wait_replies(1));
  const rlim_t used = testing::address_space(driver.pid());
  ASSERT_GT(used, 0u);
  // Room for the calls' allocations, not for an 8 MiB thread stack.
  ASSERT_TRUE(testing::set_address_space_limit(driver.pid(), used + (4u << 20)));
  driver.send(call_line("update_auth_tokens", {{"accessToken", "starved-store-1"}}, 2));
  driver.send(call_line("get_auth_headers", {}, 3));
  EXPECT_TRUE(driver.wait_replies(3)) << driver.so_far().err;
  ASSERT_TRUE(testing::set_address_space_limit(driver.pid(), RLIM_INFINITY));
  auto result = driver.wait();
  EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal << ": " << result.err;
  ASSERT_NE(result.reply(2), nullptr) << result.err;
  EXPECT_EQ(result.reply(2)->value(), Json());
  EXPECT_EQ(result.err.find("token persistence failed"), std::string::npos) << result.err;
  EXPECT_EQ(result.reply(3)->value()["Authorization"], "Bearer starved-store-1");
  auto stored = load_persisted_auth();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "starved-store-1");
  clear_persisted_auth();
}

}  // namespace
}  // namespace qxr::auth
