/*
 * Keeps the process-wide package installer in a replaceable slot seeded with
 * make_system_package_installer; set_package_installer swaps it.
 */
#include "platform/installer.h"

#include "platform/replaceable.h"

namespace qxr::platform {
namespace {
Replaceable<PackageInstaller> g_installer(make_system_package_installer);
}  // namespace

PackageInstaller& package_installer() {
  return g_installer.get();
}

void set_package_installer(std::unique_ptr<PackageInstaller> installer) {
  g_installer.replace(std::move(installer));
}

}  // namespace qxr::platform
