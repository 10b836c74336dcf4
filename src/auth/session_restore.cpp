#include "auth/session_restore.h"

#include "auth/persisted_auth.h"

namespace qxr::auth {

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
  auto found = find_persisted_auth();
  if (!found) return;
  if (auto session = app.state<SharedAuthState>()) {
    const PersistedAuth& stored = found->record;
    restore_session(*session, stored.access_token, stored.refresh_token, stored.auth_api_base_url);
  }
  // Begun before any command can run, so that every later save or clear
  // reaches the store after it.
  if (found->from_legacy_file) move_legacy_auth_file_in_background(found->record);
}

}  // namespace qxr::auth
