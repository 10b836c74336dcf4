#include "platform/notifications.h"

#include <mutex>

namespace qxr::platform {
namespace {
std::mutex g_mutex;
std::unique_ptr<Notifications> g_override;
std::unique_ptr<Notifications> g_system;
}  // namespace

Notifications& notifications() {
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  if (!g_system) g_system = make_system_notifications();
  return *g_system;
}

void set_notifications(std::unique_ptr<Notifications> notifications) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(notifications);
}

}  // namespace qxr::platform
