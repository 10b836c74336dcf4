#include "platform/known_folders.h"

#include <atomic>
#include <mutex>

namespace qxr::platform {
namespace {
std::mutex g_mutex;
std::unique_ptr<KnownFolders> g_override;
std::unique_ptr<KnownFolders> g_system;
}  // namespace

KnownFolders& known_folders() {
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  if (!g_system) g_system = make_system_known_folders();
  return *g_system;
}

void set_known_folders(std::unique_ptr<KnownFolders> folders) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(folders);
}

}  // namespace qxr::platform
