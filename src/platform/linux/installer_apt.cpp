// Installs a .deb package with apt-get, authorised through polkit's pkexec.
// apt-get takes a local package only under a name ending in ".deb", and the
// package the updater hands over is a sealed memory file named by its
// "/proc/PID/fd/N" path; so the privileged step is a fixed script run by
// /bin/sh as root: it copies the package from that path into a fresh
// folder of root's under /tmp (which no other user can change), runs
// `apt-get install -y` on the copy and removes the folder. The script is a
// constant; the program and the package path reach it as positional
// arguments, never as script text. apt-get resolves the package's
// dependencies and answers its own questions with "yes"; pkexec asks the
// user for authorisation where the system's policy wants it.
#include <algorithm>
#include <string>
#include <vector>

#include "core/process.h"
#include "platform/installer.h"

namespace qxr::platform {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kAptGet = "/usr/bin/apt-get";
constexpr const char* kShell = "/bin/sh";

// $1: apt-get, $2: the package. The folder is 0755 and the copy 0644 so
// that apt's unprivileged download user may read it; only root may write.
constexpr const char* kScript =
    "set -eu\n"
    "dir=$(/usr/bin/mktemp -d /tmp/qxr-update.XXXXXXXX)\n"
    "trap '/bin/rm -rf \"$dir\"' EXIT\n"
    "/bin/chmod 0755 \"$dir\"\n"
    "/bin/cat -- \"$2\" > \"$dir/update.deb\"\n"
    "/bin/chmod 0644 \"$dir/update.deb\"\n"
    "\"$1\" install -y \"$dir/update.deb\"\n";

// The last lines of a program's error output, for a failure text.
std::string tail(const std::string& text, std::size_t max = 600) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t.size() > max) t = "..." + t.substr(t.size() - max);
  return t;
}

class AptInstaller final : public PackageInstaller {
 public:
  AptInstaller(std::string pkexec, std::string apt_get)
      : pkexec_(std::move(pkexec)), apt_get_(std::move(apt_get)) {}
  Status install(const std::filesystem::path& package) override {
    if (!package.is_absolute()) return Err("the package path is not absolute: " + package.string());
    process::Options options;
    options.out = process::Stdio::Inherit;
    options.err = process::Stdio::Pipe;
    auto run =
        process::run(pkexec_, {kShell, "-c", kScript, "sh", apt_get_, package.string()}, options);
    if (!run) return Err("could not start the package installer: " + run.error().message());
    if (run->exit_code == 0) return {};
    std::string why = tail(run->err);
    // pkexec: 126 when the user refused to authorise, 127 when not authorised.
    if (run->exit_code == 126 || run->exit_code == 127)
      return Err("the package installer was not authorised" + (why.empty() ? "" : ": " + why));
    return Err("the package installer failed (exit code " + std::to_string(run->exit_code) + ")" +
               (why.empty() ? "" : ": " + why));
  }

 private:
  std::string pkexec_, apt_get_;
};

}  // namespace

std::unique_ptr<PackageInstaller> make_system_package_installer() {
  return make_apt_installer(kPkexec, kAptGet);
}

std::unique_ptr<PackageInstaller> make_apt_installer(std::string pkexec, std::string apt_get) {
  return std::make_unique<AptInstaller>(std::move(pkexec), std::move(apt_get));
}

}  // namespace qxr::platform
