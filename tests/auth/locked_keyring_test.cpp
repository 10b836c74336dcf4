// A locked login keyring, in a Secret Service of this test's own (a private
// bus and gnome-keyring-daemon, stopped by process id): the stored session
// reads as nothing, without any unlock prompt, and a save fails with the
// service's message while the session stays in memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/drive_in_order.h"
#include "fixtures/drive.h"
#include "fixtures/temp_dir.h"

namespace qxr::auth {
namespace {

namespace fs = std::filesystem;
using testing::call_line;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50 && alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (alive(pid)) ::kill(pid, SIGKILL);
}

// A session bus without service activation and a keyring daemon on it, both
// with this test's own home and runtime folders.
class PrivateSecretService {
 public:
  PrivateSecretService() {
    fs::create_directories(home());
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    std::ofstream(dir_ / "bus.conf") <<
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir_.path().string()
                                     << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    std::string start_bus = "dbus-daemon --config-file=" + (dir_ / "bus.conf").string() +
                            " --fork --nopidfile --print-address=3 --print-pid=4 3>" +
                            (dir_ / "bus.addr").string() + " 4>" + (dir_ / "bus.pid").string();
    if (std::system(start_bus.c_str()) == 0) {
      bus_pid_ = std::stoi(read_text(dir_ / "bus.pid"));
      address_ = read_text(dir_ / "bus.addr");
    }
  }
  ~PrivateSecretService() {
    stop(keyring_pid_);
    stop(bus_pid_);
  }

  bool bus_up() const { return bus_pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

  // Starts the keyring daemon; with a password it creates or unlocks the
  // login keyring, without one the keyring stays locked.
  bool start_keyring(const std::string& password) {
    stop(keyring_pid_);
    std::ofstream(dir_ / "pw") << password;
    std::string command =
        env_prefix() + " gnome-keyring-daemon --foreground --components=secrets" +
        (password.empty() ? " </dev/null" : " --unlock <" + (dir_ / "pw").string()) + " >" +
        (dir_ / "keyring.log").string() + " 2>&1 & echo $! >" + (dir_ / "keyring.pid").string();
    if (std::system(command.c_str()) != 0) return false;
    keyring_pid_ = std::stoi(read_text(dir_ / "keyring.pid"));
    std::string probe =
        env_prefix() +
        " dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null"
        " | grep -q 'boolean true'";
    for (int i = 0; i < 100; ++i) {
      if (std::system(probe.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  testing::DriveOptions drive_options() const {
    testing::DriveOptions options;
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                   {"HOME", (dir_ / "app").string()},
                   {"XDG_DATA_HOME", (dir_ / "app/.local/share").string()}};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return options;
  }

 private:
  fs::path home() const { return dir_ / "home"; }
  fs::path runtime() const { return dir_ / "runtime"; }
  std::string env_prefix() const {
    return "env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS='" + address_ + "' HOME='" +
           home().string() + "' XDG_DATA_HOME='" + (home() / ".local/share").string() +
           "' XDG_RUNTIME_DIR='" + runtime().string() + "'";
  }

  testing::TempDir dir_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string address_;
};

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
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_EQ(locked.replies.size(), 3u) << locked.out << locked.err;
  EXPECT_EQ(locked.reply(1)->value(), Json()) << "a locked keyring reads as nothing stored";
  EXPECT_EQ(locked.reply(2)->value(), Json());
  EXPECT_EQ(locked.reply(3)->value()["Authorization"], "Bearer locked-b");
  EXPECT_NE(locked.err.find("[auth] token persistence failed (session kept in-memory): Secret "
                            "Service write failed: Cannot create an item in a locked collection"),
            std::string::npos)
      << locked.err;
}

}  // namespace
}  // namespace qxr::auth
