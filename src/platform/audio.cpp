#include "platform/audio.h"

#include <mutex>

namespace qxr::platform {
namespace {
std::mutex g_mutex;
std::unique_ptr<AudioHost> g_override;
std::unique_ptr<AudioHost> g_system;
}  // namespace

AudioHost& audio_host() {
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  if (!g_system) g_system = make_system_audio_host();
  return *g_system;
}

void set_audio_host(std::unique_ptr<AudioHost> host) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(host);
}

}  // namespace qxr::platform
