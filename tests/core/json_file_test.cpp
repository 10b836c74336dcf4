#include "core/json_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using namespace qxr;

namespace {

// Names in `dir` other than `keep`.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name != keep) out.push_back(name);
  }
  return out;
}

}  // namespace

TEST(JsonFile, ReplaceLeavesOnlyTheNewTextAndNoTemporaryFile) {
  qxr::testing::TempDir dir;
  fs::path file = dir.path() / "pending_uploads.json";
  qxr::testing::write_file(file, "[old]");
  ASSERT_TRUE(json_file::replace_atomically(file, "[\n  1\n]"));
  EXPECT_EQ(qxr::testing::read_file(file), "[\n  1\n]");
  EXPECT_EQ(*json_file::read_whole(file), "[\n  1\n]");
  EXPECT_TRUE(leftovers(dir.path(), "pending_uploads.json").empty());
}

// Temporary files that crashed writers left behind do not pile up: the next
// write removes those older than a minute whose writer is gone.
TEST(JsonFile, AWriteRemovesTemporariesThatDeadWritersLeft) {
  qxr::testing::TempDir dir;
  fs::path file = dir.path() / "pending_uploads.json";
  // A process id that no process has: a child that has ended and been reaped.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"pending_uploads." + dead + ".aB3dE9.json.tmp", true, true},
      {"pending_uploads." + dead + ".fresh1.json.tmp", false, false},  // under a minute
      {"pending_uploads." + alive + ".live01.json.tmp", true, false},  // its writer runs
      {"pending_uploads.Xy12Zq.json.tmp", true, true},                 // no writer named
      {"pending_uploads.json.tmp", true, true},
      {"recording_manifest." + dead + ".other1.json.tmp", true, false},  // another file's
  };
  for (const auto& c : cases) {
    qxr::testing::write_file(dir.path() / c.name, "[");
    if (c.old)
      fs::last_write_time(dir.path() / c.name,
                          fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  ASSERT_TRUE(json_file::replace_atomically(file, "[]"));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
}

TEST(JsonFile, AFailedReplaceKeepsTheOldFile) {
  qxr::testing::TempDir dir;
  fs::path file = dir.path() / "missing-folder" / "recording_manifest.json";
  auto replaced = json_file::replace_atomically(file, "[]");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message().rfind("temp write failed: ", 0), 0u);
  EXPECT_FALSE(json_file::read_whole(file));

  // A folder standing where the file belongs: the rename fails, the temporary is gone.
  fs::path blocked = dir.path() / "blocked.json";
  fs::create_directories(blocked / "inner");
  replaced = json_file::replace_atomically(blocked, "[]");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message().rfind("rename failed: ", 0), 0u);
  EXPECT_EQ(leftovers(dir.path(), "blocked.json"), std::vector<std::string>{});
  EXPECT_FALSE(json_file::read_whole(blocked));
}

TEST(JsonFile, TheLockExcludesAnotherProcessUntilReleased) {
  qxr::testing::TempDir dir;
  fs::path file = dir.path() / "pending_uploads.json";
  // flock(1) tries the lock from a process of its own.
  std::string try_lock = "flock -n '" + file.string() + ".lock' true";
  auto lock = std::make_unique<json_file::FileLock>(file);
  ASSERT_TRUE(lock->locked());
  EXPECT_NE(std::system(try_lock.c_str()), 0);
  lock.reset();
  EXPECT_EQ(std::system(try_lock.c_str()), 0);
}
