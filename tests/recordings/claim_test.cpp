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

// Every name a file may have can be claimed: a lock file name that would
// pass the limit is cut short and marked with a hash of the whole name, the
// same in every process, different for names that begin alike.
TEST(OutputClaim, NamesUpToTheLongestFileNameAreClaimed) {
  testing::TempDir dir;
  struct Case {
    std::size_t length;
    bool hashed;  // the lock file's name is not ".NAME.claim"
  };
  const Case cases[] = {{10, false}, {248, false}, {249, true}, {252, true}, {255, true}};
  for (const auto& c : cases) {
    const std::string name = std::string(c.length - 4, 'n') + ".mp4";
    const fs::path output = dir.path() / name;
    const fs::path lock = claim_lock_path(output);
    EXPECT_EQ(lock.parent_path(), dir.path()) << c.length;
    EXPECT_LE(lock.filename().string().size(), 255u) << c.length;
    EXPECT_EQ(lock.filename() == "." + name + ".claim", !c.hashed) << c.length;
    EXPECT_TRUE(lock.filename().string().starts_with(".nnnn")) << c.length;
    EXPECT_TRUE(lock.filename().string().ends_with(".claim")) << c.length;
    auto claim = claim_output(output);
    ASSERT_TRUE(claim) << c.length << ": " << claim.error().message();
    EXPECT_TRUE(fs::exists(lock)) << c.length;
    EXPECT_EQ(OutputClaim(output).outcome(), Outcome::Busy) << c.length;
    // A name that differs only at its end has a lock of its own.
    const std::string twin = std::string(c.length - 5, 'n') + "m.mp4";
    EXPECT_TRUE(OutputClaim(dir.path() / twin).held()) << c.length;
    EXPECT_NE(claim_lock_path(dir.path() / twin), lock) << c.length;
    claim->release();
    EXPECT_FALSE(fs::exists(lock)) << c.length;
  }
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
