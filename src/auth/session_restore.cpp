#include "auth/session_restore.h"

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "auth/persisted_auth.h"
#include "core/runtime.h"

namespace qxr::auth {
namespace {

using StoredSession = std::optional<FoundAuth>;

struct ReadAhead {
  std::mutex m;
  std::optional<std::shared_future<StoredSession>> read;  // guarded by m
};

ReadAhead& read_ahead() {
  static ReadAhead* r = new ReadAhead();  // its thread may outlive main
  return *r;
}

// The read begun ahead, if any (taken: a later restore reads anew), else a
// read now. Either waits at most the store's read limit.
StoredSession take_stored_session() {
  std::optional<std::shared_future<StoredSession>> ahead;
  {
    ReadAhead& r = read_ahead();
    std::lock_guard lock(r.m);
    ahead = std::exchange(r.read, std::nullopt);
  }
  return ahead ? ahead->get() : find_persisted_auth();
}

}  // namespace

void read_stored_session_ahead() {
  ReadAhead& r = read_ahead();
  std::lock_guard lock(r.m);
  if (r.read) return;
  auto promise = std::make_shared<std::promise<StoredSession>>();
  auto thread = rt::Thread::spawn("session-read", [promise] {
    try {
      promise->set_value(find_persisted_auth());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!thread) return;  // the restore reads for itself
  r.read = promise->get_future().share();
  thread->detach();
}

void restore_session(SharedAuthState& session, std::string access_token,
                     std::optional<std::string> refresh_token,
                     std::optional<std::string> auth_api_base_url) {
  auto state = session.write();
  state->access_token = std::move(access_token);
  state->refresh_token = std::move(refresh_token);
  state->auth_api_base_url = std::move(auth_api_base_url);
  state->expires_at.reset();
}

void restore_stored_session(const AppHandle& app) {
  // The read waits at most the store's read limit; nothing is written here.
  auto found = take_stored_session();
  // Begun before any command can run, as the move below.
  if (stored_session_is_void()) retire_void_session_in_background();
  if (!found) return;
  if (auto session = app.state<SharedAuthState>()) {
    const PersistedAuth& stored = found->record;
    restore_session(*session, stored.access_token, stored.refresh_token, stored.auth_api_base_url);
  }
  // Begun before any command can run, so that every later save or clear
  // reaches the store after it.
  if (found->from_legacy_file) move_legacy_auth_file_in_background(found->record);
  remove_moved_legacy_file(*found);
}

}  // namespace qxr::auth
