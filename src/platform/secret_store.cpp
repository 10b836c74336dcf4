#include "platform/secret_store.h"

#include <mutex>

namespace qxr::platform {
namespace {
std::mutex g_mutex;
std::unique_ptr<SecretStore> g_override;
std::unique_ptr<SecretStore> g_system;
SecretStoreLimits g_limits;
}  // namespace

bool PendingStatus::State::finish(Status status) {
  {
    std::lock_guard lock(m);
    outcome = std::move(status);
    if (given_up) return false;
  }
  cv.notify_all();
  return true;
}

bool PendingStatus::State::caller_gave_up() {
  std::lock_guard lock(m);
  return given_up;
}

PendingStatus PendingStatus::ready(Status status) {
  auto state = std::make_shared<State>();
  state->outcome = std::move(status);
  return PendingStatus(std::move(state));
}

Status PendingStatus::wait() const {
  std::unique_lock lock(s_->m);
  if (s_->given_up) return Err(s_->timeout_text);
  if (!s_->cv.wait_until(lock, s_->deadline, [&] { return s_->outcome.has_value(); })) {
    s_->given_up = true;
    return Err(s_->timeout_text);
  }
  return *s_->outcome;
}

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

SecretStoreLimits secret_store_limits() {
  std::lock_guard lock(g_mutex);
  return g_limits;
}

void set_secret_store_limits(SecretStoreLimits limits) {
  std::lock_guard lock(g_mutex);
  g_limits = limits;
}

}  // namespace qxr::platform
