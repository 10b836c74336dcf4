#include "recordings/claim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace qxr::recordings {
namespace {

namespace fs = std::filesystem;
using Outcome = OutputClaim::Outcome;

// One writer per name: a second claim, from another thread of the same
// process, is busy until the first is released; releasing removes the lock
// file, and one left behind (a holder that was killed) is simply reused.
TEST(OutputClaim, OneHolderPerNameAcrossThreadsAndAfterACrash) {
  testing::TempDir dir;
  const fs::path output = dir.path() / "meeting.mp4";
  const fs::path lock = claim_lock_path(output);
  EXPECT_EQ(lock, dir.path() / ".meeting.mp4.claim");

  OutputClaim first(output);
  ASSERT_TRUE(first.held());
  Outcome other_thread = Outcome::Held;
  std::thread([&] { other_thread = OutputClaim(output).outcome(); }).join();
  EXPECT_EQ(other_thread, Outcome::Busy);
  auto refused = claim_output(output);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Output path is being written by another task: " + output.string());
  EXPECT_TRUE(OutputClaim(dir.path() / "other.mp4").held()) << "another name is free";

  first.release();
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(OutputClaim(output).held());

  // A child that holds the claim and is killed leaves its lock file behind
  // but no lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OutputClaim held(output);
    char c = held.held() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(OutputClaim(output).outcome(), Outcome::Busy);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_TRUE(OutputClaim(output).held());
}

TEST(OutputClaim, AMissingFolderFailsWithTheSystemText) {
  testing::TempDir dir;
  auto claim = claim_output(dir.path() / "gone" / "meeting.mp4");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().message(), "Failed to claim output path " +
                                         (dir.path() / "gone" / "meeting.mp4").string() +
                                         ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qxr::recordings
