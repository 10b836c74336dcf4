#include "platform/installer.h"

#include <mutex>

namespace qxr::platform {
namespace {
std::mutex g_mutex;
std::unique_ptr<PackageInstaller> g_override;
std::unique_ptr<PackageInstaller> g_system;
}  // namespace

PackageInstaller& package_installer() {
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  if (!g_system) g_system = make_system_package_installer();
  return *g_system;
}

void set_package_installer(std::unique_ptr<PackageInstaller> installer) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(installer);
}

}  // namespace qxr::platform
