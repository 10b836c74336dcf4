#include "platform/desktop.h"

#include <mutex>

namespace qxr::platform {
namespace {
std::mutex g_mutex;
std::unique_ptr<Desktop> g_override;
std::unique_ptr<Desktop> g_system;
}  // namespace

Desktop& desktop() {
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  if (!g_system) g_system = make_system_desktop();
  return *g_system;
}

void set_desktop(std::unique_ptr<Desktop> desktop) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(desktop);
}

}  // namespace qxr::platform
