#include "platform/dialogs.h"

#include <mutex>

namespace qxr::platform {
namespace {
std::mutex g_mutex;
std::unique_ptr<Dialogs> g_override;
std::unique_ptr<Dialogs> g_system;
}  // namespace

Dialogs& dialogs() {
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  if (!g_system) g_system = make_system_dialogs();
  return *g_system;
}

void set_dialogs(std::unique_ptr<Dialogs> dialogs) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(dialogs);
}

}  // namespace qxr::platform
