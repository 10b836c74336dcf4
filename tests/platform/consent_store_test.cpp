// The machine consent store's webcam record, read from a small process tree
// of symbolic links laid out as /proc lays them out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fixtures/temp_dir.h"
#include "platform/consent_store.h"

namespace qxr::platform {
namespace {

namespace fs = std::filesystem;

TEST(VideoDeviceUsers, ThisUsersProcessesHoldingAVideoDevice) {
  testing::TempDir proc;
  struct Process {
    std::string pid;
    std::string exe;               // empty: no exe link (it cannot be read)
    std::vector<std::string> fds;  // what each descriptor points at
  };
  const Process processes[] = {
      {"100", "/opt/zoom/zoom", {"/dev/null", "socket:[1234]", "/dev/video0"}},
      {"200", "/usr/bin/recorder", {"/dev/snd/pcmC0D0c", "/dev/null"}},
      {"300", "", {"/dev/video2"}},
      {"400", "/usr/lib/firefox/firefox", {"/dev/video1"}},
      {"500", "/usr/bin/idle", {}},
      {"600", "/usr/bin/videos", {"/home/me/dev/video0.mp4", "/dev/vide"}},
  };
  for (const auto& p : processes) {
    fs::create_directories(proc / p.pid / "fd");
    if (!p.exe.empty()) fs::create_symlink(p.exe, proc / p.pid / "exe");
    for (std::size_t i = 0; i < p.fds.size(); ++i)
      fs::create_symlink(p.fds[i], proc / p.pid / "fd" / std::to_string(i));
  }
  // Not a process: the tree's own link to one, and a file.
  fs::create_directory_symlink(proc / "100", proc / "self");
  fs::create_directories(proc / "sys");
  bool others = ::geteuid() == 0;
  if (others) {
    // A process of another user holding a camera is not looked at.
    fs::create_directories(proc / "700" / "fd");
    fs::create_symlink("/usr/bin/elsewhere", proc / "700" / "exe");
    fs::create_symlink("/dev/video0", proc / "700" / "fd" / "0");
    ASSERT_EQ(::lchown((proc / "700").c_str(), 12345, 12345), 0);
  }

  auto users = video_device_users(proc.path());
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"/opt/zoom/zoom", "/usr/lib/firefox/firefox"}));
  EXPECT_TRUE(video_device_users(proc / "missing").empty());
}

}  // namespace
}  // namespace qxr::platform
