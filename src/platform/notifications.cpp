/*
 * Keeps the process-wide Notifications implementation: the system's, made on first use, unless a
 * test has set its own.
 */
#include "platform/notifications.h"

#include "platform/replaceable.h"

namespace qxr::platform {
namespace {
Replaceable<Notifications> g_notifications(make_system_notifications);
}  // namespace

Notifications& notifications() {
  return g_notifications.get();
}

void set_notifications(std::unique_ptr<Notifications> notifications) {
  g_notifications.replace(std::move(notifications));
}

}  // namespace qxr::platform
