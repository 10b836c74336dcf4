// probe_report, is_msix_packaged and unknown names, through qxr-drive.
#include <gtest/gtest.h>

#include <csignal>

#include "fixtures/drive.h"
#include "fixtures/temp_dir.h"

namespace qxr {
namespace {

using testing::call_line;
using testing::drive;
using testing::DriveOptions;

// The whole reply line must equal this object, with no further keys. The reply's id must echo the
// numeric id 1 that was sent.
TEST(CoreCommands, IsMsixPackagedIsFalse) {
  auto out = drive({call_line("is_msix_packaged", Json::object(), 1)});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_EQ(out.replies.size(), 1u);
  EXPECT_EQ(out.replies[0].id, 1);
  EXPECT_EQ(out.replies[0].line, (Json{{"id", 1}, {"ok", false}}));
}

// Each send waits for its reply before the next, so both replies are in hand before SIGKILL. They
// must still be reported afterwards, with the string id "b" echoed as sent.
TEST(CoreCommands, DriverAnswersLineByLineAndCanBeKilled) {
  testing::DriveProcess child;
  ASSERT_TRUE(child.send(call_line("is_msix_packaged", Json::object(), "a")));
  ASSERT_TRUE(child.wait_replies(1));
  ASSERT_TRUE(child.send(call_line("is_msix_packaged", Json::object(), "b")));
  ASSERT_TRUE(child.wait_replies(2));
  child.kill(SIGKILL);
  auto out = child.wait();
  EXPECT_EQ(out.signal, SIGKILL);
  ASSERT_EQ(out.replies.size(), 2u);
  EXPECT_EQ(out.replies[1].id, "b");
}

}  // namespace
}  // namespace qxr
