// The system's package installer, which the update facility hands a
// verified update package to.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.h"

namespace qxr::platform {

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Installs the package file at `package` (an absolute path) without
  // asking anything beyond what the system requires to authorise it, and
  // waits until the installer has finished. The failure text says why.
  virtual Status install(const std::filesystem::path& package) = 0;
};

// The implementation in use (the system's unless replaced).
PackageInstaller& package_installer();
// Replaces it, for tests; null restores the system's.
void set_package_installer(std::unique_ptr<PackageInstaller> installer);

// The system's implementation.
std::unique_ptr<PackageInstaller> make_system_package_installer();

}  // namespace qxr::platform
