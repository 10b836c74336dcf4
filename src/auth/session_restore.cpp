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
  auto stored = load_persisted_auth();
  if (!stored) return;
  auto session = app.state<SharedAuthState>();
  if (!session) return;
  restore_session(*session, std::move(stored->access_token), std::move(stored->refresh_token),
                  std::move(stored->auth_api_base_url));
}

}  // namespace qxr::auth
