// A session bus of a test's own, without service activation, with this
// test's own home and runtime folders, and on it a Secret Service: a real
// gnome-keyring-daemon, or the stalled service of stalled_secret_service.py.
// Everything started here is stopped by process id.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/drive.h"
#include "fixtures/temp_dir.h"

namespace qxr::testing {

class PrivateSecretService {
 public:
  PrivateSecretService() {
    namespace fs = std::filesystem;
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
      bus_pid_ = std::stoi(read_trimmed(dir_ / "bus.pid"));
      address_ = read_trimmed(dir_ / "bus.addr");
    }
  }
  ~PrivateSecretService() {
    stop(service_pid_);
    stop(bus_pid_);
  }
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  bool bus_up() const { return bus_pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

  // Starts the keyring daemon; with a password it creates or unlocks the
  // login keyring, without one the keyring stays locked.
  bool start_keyring(const std::string& password) {
    std::ofstream(dir_ / "pw") << password;
    return start_service(
        "gnome-keyring-daemon --foreground --components=secrets" +
        (password.empty() ? " </dev/null" : " --unlock <" + (dir_ / "pw").string()));
  }

  // Starts the stalled service: "silent" answers nothing, "prompt" hands
  // out unlock prompts that never complete.
  bool start_stalled(const std::string& mode) {
    return start_service("/usr/bin/python3 " QXR_SOURCE_DIR
                         "/tests/auth/stalled_secret_service.py " +
                         mode + " </dev/null");
  }

  // The driver on this bus, with a home folder of its own.
  DriveOptions drive_options() const {
    DriveOptions options;
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                   {"HOME", (dir_ / "app").string()},
                   {"XDG_DATA_HOME", (dir_ / "app/.local/share").string()}};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return options;
  }
  // The driver's legacy token file.
  std::filesystem::path legacy_file() const {
    return dir_ / "app/.local/share/QuorvellaAI/auth_tokens.json";
  }

 private:
  static std::string read_trimmed(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50 && alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (alive(pid)) ::kill(pid, SIGKILL);
  }

  // Starts `command` in the background (replacing the service started
  // before) and waits until it owns the Secret Service name.
  bool start_service(const std::string& command) {
    stop(service_pid_);
    service_pid_ = -1;
    std::string line = env_prefix() + " " + command + " >" + (dir_ / "service.log").string() +
                       " 2>&1 & echo $! >" + (dir_ / "service.pid").string();
    if (std::system(line.c_str()) != 0) return false;
    service_pid_ = std::stoi(read_trimmed(dir_ / "service.pid"));
    std::string probe =
        env_prefix() +
        " dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null"
        " | grep -q 'boolean true'";
    for (int i = 0; i < 250; ++i) {
      if (std::system(probe.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path runtime() const { return dir_ / "runtime"; }
  std::string env_prefix() const {
    return "env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS='" + address_ + "' HOME='" +
           home().string() + "' XDG_DATA_HOME='" + (home() / ".local/share").string() +
           "' XDG_RUNTIME_DIR='" + runtime().string() + "'";
  }

  TempDir dir_;
  pid_t bus_pid_ = -1;
  pid_t service_pid_ = -1;
  std::string address_;
};

}  // namespace qxr::testing
