// Installs a .deb package with apt-get, authorised through polkit's pkexec:
// `pkexec /usr/bin/apt-get install -y FILE`, started directly (no shell),
// so the file name is one argument whatever it holds. apt-get resolves the
// package's dependencies and answers its own questions with "yes"; pkexec
// asks the user for authorisation where the system's policy wants it.
#include <algorithm>
#include <string>
#include <vector>

#include "core/process.h"
#include "platform/installer.h"

namespace qxr::platform {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kAptGet = "/usr/bin/apt-get";

// The last lines of a program's error output, for a failure text.
std::string tail(const std::string& text, std::size_t max = 600) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t.size() > max) t = "..." + t.substr(t.size() - max);
  return t;
}

class AptInstaller final : public PackageInstaller {
 public:
  Status install(const std::filesystem::path& package) override {
    if (!package.is_absolute()) return Err("the package path is not absolute: " + package.string());
    process::Options options;
    options.out = process::Stdio::Inherit;
    options.err = process::Stdio::Pipe;
    auto run = process::run(kPkexec, {kAptGet, "install", "-y", package.string()}, options);
    if (!run) return Err("could not start the package installer: " + run.error().message());
    if (run->exit_code == 0) return {};
    std::string why = tail(run->err);
    // pkexec: 126 when the user refused to authorise, 127 when not authorised.
    if (run->exit_code == 126 || run->exit_code == 127)
      return Err("the package installer was not authorised" + (why.empty() ? "" : ": " + why));
    return Err("the package installer failed (exit code " + std::to_string(run->exit_code) + ")" +
               (why.empty() ? "" : ": " + why));
  }
};

}  // namespace

std::unique_ptr<PackageInstaller> make_system_package_installer() {
  return std::make_unique<AptInstaller>();
}

}  // namespace qxr::platform
