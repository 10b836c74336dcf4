#include "platform/secret_store.h"

#include <mutex>

namespace qxr::platform {
namespace {
std::mutex g_mutex;
std::unique_ptr<SecretStore> g_override;
std::unique_ptr<SecretStore> g_system;
}  // namespace

SecretStore& secret_store() {
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  if (!g_system) g_system = make_system_secret_store();
  return *g_system;
}

void set_secret_store(std::unique_ptr<SecretStore> store) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(store);
}

}  // namespace qxr::platform
