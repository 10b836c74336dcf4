/*
 * Holds the process-wide secret store and its time limits, each behind its own mutex, and the
 * handover between a caller and whoever carries out a change. A PendingStatus shares one State
 * with that carrier: the carrier records the outcome through finish, and the caller waits on the
 * condition variable until the state's deadline. Once the deadline passes, wait marks the state
 * given up, so every later wait fails at once with the same timeout text.
 */
#include "platform/secret_store.h"

#include <mutex>

#include "platform/replaceable.h"

namespace qxr::platform {
namespace {
Replaceable<SecretStore> g_store(make_system_secret_store);
std::mutex g_limits_mutex;
SecretStoreLimits g_limits;
}  // namespace

bool PendingStatus::State::finish(Status status) {
  {
    std::lock_guard lock(m);
    // The outcome is stored even when the caller has given up; only the wake-up is skipped then.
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
  // The deadline stays at its default, long past, but wait_until checks the predicate before
  // giving up, so wait still returns this outcome.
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

// The tag records whether earlier secrets are gone, which earlier_secret_removed reads back.
Error failed_write(std::string message, bool removed, std::optional<Error> why) {
  Error e = why ? Error(std::move(message), std::move(*why)) : Error(std::move(message));
  return std::move(e).tag(kEarlierSecretTag, removed ? kEarlierRemoved : kEarlierKept);
}

std::optional<bool> earlier_secret_removed(const Error& write_failure) {
  auto code = write_failure.tag_code(kEarlierSecretTag);
  if (!code) return std::nullopt;
  return *code == kEarlierRemoved;
}

SecretStore& secret_store() {
  return g_store.get();
}

void set_secret_store(std::unique_ptr<SecretStore> store) {
  g_store.replace(std::move(store));
}

SecretStoreLimits secret_store_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void set_secret_store_limits(SecretStoreLimits limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

}  // namespace qxr::platform
