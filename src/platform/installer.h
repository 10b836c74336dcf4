// The system's package installer, which the update facility hands a
// verified update package to.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace qxr::platform {

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Installs the package file at `package` (an absolute path) without
  // asking anything beyond what the system requires to authorise it, and
  // waits until the installer has finished. The failure text says why.
  // `package` may be the "/proc/PID/fd/N" path of a sealed memory file of
  // the caller, which stays open for the whole call: the installer reads
  // the package through that path, and only while the call lasts.
  virtual Status install(const std::filesystem::path& package) = 0;
};

// The implementation in use (the system's unless replaced).
PackageInstaller& package_installer();
// Replaces it, for tests; null restores the system's.
void set_package_installer(std::unique_ptr<PackageInstaller> installer);

// The system's implementation.
std::unique_ptr<PackageInstaller> make_system_package_installer();
// The same with other programs in the place of pkexec and apt-get (for
// tests: a stand-in that runs its arguments, one that records its package).
std::unique_ptr<PackageInstaller> make_apt_installer(std::string pkexec, std::string apt_get);

}  // namespace qxr::platform
