// A locked login keyring, in a Secret Service of this test's own (a private
// bus and gnome-keyring-daemon, stopped by process id): the stored session
// reads as nothing, without any unlock prompt, and a save fails with the
// service's message while the session stays in memory. The earlier
// session, which the locked keyring will not delete, is set aside: once
// the keyring is unlocked again, the next start restores nobody.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/drive_in_order.h"
#include "auth/private_secret_service.h"
#include "fixtures/drive.h"
#include "fixtures/time_scale.h"

namespace qxr::auth {
namespace {

using testing::call_line;
using testing::PrivateSecretService;

TEST(LockedKeyring, ReadsAsNothingStoredAndRefusesTheSave) {
  PrivateSecretService service;
  ASSERT_TRUE(service.bus_up());
  ASSERT_TRUE(service.start_keyring("a-password-for-this-test"));
  auto stored = testing::drive_in_order(
      {call_line("update_auth_tokens", {{"accessToken", "locked-a"}}, 1)}, service.drive_options());
  ASSERT_EQ(stored.reply(1)->value(), Json()) << stored.out << stored.err;
  EXPECT_EQ(stored.err.find("token persistence failed"), std::string::npos) << stored.err;
  auto restored =
      testing::drive_in_order({call_line("get_auth_headers", {}, 1)}, service.drive_options());
  ASSERT_EQ(restored.reply(1)->value()["Authorization"], "Bearer locked-a") << restored.out;

  // The same keyring, now locked: the daemon starts without the password.
  ASSERT_TRUE(service.start_keyring(""));
  auto started = std::chrono::steady_clock::now();
  auto locked = testing::drive_in_order(
      {
          call_line("get_auth_headers", {}, 1),
          call_line("update_auth_tokens", {{"accessToken", "locked-b"}}, 2),
          call_line("get_auth_headers", {}, 3),
      },
      service.drive_options());
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(std::chrono::seconds(10)));
  ASSERT_EQ(locked.replies.size(), 3u) << locked.out << locked.err;
  EXPECT_EQ(locked.reply(1)->value(), Json()) << "a locked keyring reads as nothing stored";
  EXPECT_EQ(locked.reply(2)->value(), Json());
  EXPECT_EQ(locked.reply(3)->value()["Authorization"], "Bearer locked-b");
  EXPECT_NE(locked.err.find("[auth] token persistence failed (session kept in-memory): Secret "
                            "Service write failed: Cannot create an item in a locked collection; "
                            "the earlier stored session could not be removed (Cannot delete a "
                            "locked item) and is set aside: no session is restored at the next "
                            "start\n"),
            std::string::npos)
      << locked.err;

  // Unlocked again, as at the user's next log-in.
  ASSERT_TRUE(service.start_keyring("a-password-for-this-test"));
  auto unlocked =
      testing::drive_in_order({call_line("get_auth_headers", {}, 1)}, service.drive_options());
  ASSERT_EQ(unlocked.replies.size(), 1u) << unlocked.out << unlocked.err;
  EXPECT_EQ(unlocked.reply(1)->value(), Json()) << "the session of locked-a is not restored";
  auto later =
      testing::drive_in_order({call_line("get_auth_headers", {}, 1),
                               call_line("update_auth_tokens", {{"accessToken", "locked-c"}}, 2)},
                              service.drive_options());
  EXPECT_EQ(later.reply(1)->value(), Json()) << "its record is gone";
  auto restored_c =
      testing::drive_in_order({call_line("get_auth_headers", {}, 1)}, service.drive_options());
  EXPECT_EQ(restored_c.reply(1)->value()["Authorization"], "Bearer locked-c") << restored_c.err;
}

}  // namespace
}  // namespace qxr::auth
