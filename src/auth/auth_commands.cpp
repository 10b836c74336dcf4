#include "auth/auth_commands.h"

#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "auth/auth_client.h"
#include "auth/auth_state.h"
#include "auth/persisted_auth.h"

namespace qxr::auth {
namespace {

Result<std::shared_ptr<SharedAuthState>> session_of(const Call& call) {
  auto session = call.app.state<SharedAuthState>();
  if (!session)
    return Err(fmt::format("state not managed for field `authState` on command `{}`", call.name));
  return session;
}

// {"Content-Type": "application/json", "Authorization": "Bearer TOKEN"}.
Json auth_headers(const std::string& access_token) {
  return Json{{"Authorization", "Bearer " + access_token}, {"Content-Type", "application/json"}};
}

Result<Json> get_auth_headers(Call& call) {
  QXR_TRY(auto session, session_of(call));
  auto state = session->read();
  if (!state->access_token) return Json();
  return auth_headers(*state->access_token);
}

Result<Json> refresh_auth_and_get_headers(Call& call) {
  QXR_TRY(auto session, session_of(call));
  // Answered when the refresh ends. A refresh that waits for another's
  // exchange is answered by the thread running it, so this call's thread
  // goes back to the pool at once and the commands that need no token never
  // wait behind a silent auth service. The emptied call's answer is ignored.
  Reply reply = std::exchange(call.reply, Reply());
  refresh_access_token_then(std::move(session), [reply](RefreshResult refreshed) {
    if (auto* failure = std::get_if<RefreshFailure>(&refreshed)) return reply.err(failure->message);
    reply.ok(auth_headers(std::get<std::string>(refreshed)));
  });
  return Json();
}

Result<Json> update_auth_tokens(Call& call) {
  Args args(call);
  QXR_TRY(auto access_token, args.opt<std::string>("accessToken"));
  QXR_TRY(auto refresh_token, args.opt<std::string>("refreshToken"));
  QXR_TRY(auto base_url, args.opt<std::string>("authApiBaseUrl"));
  QXR_TRY(auto expires_at, args.opt<std::uint64_t>("expiresAt"));
  QXR_TRY(auto session, session_of(call));

  // The session changes under the write lock and the save is handed to the
  // store there, so saves reach the store in the order of the changes; the
  // store is waited for after the lock is released, so that no reader of
  // the session waits for it.
  std::optional<PendingChange> save;
  {
    auto state = session->write();
    state->access_token = std::move(access_token);
    state->refresh_token = std::move(refresh_token);
    state->auth_api_base_url = std::move(base_url);
    state->expires_at = expires_at;
    // Still under the write lock: no refresh reuses an exchange made before
    // this session.
    forget_last_refresh();
    if (state->access_token)
      save = begin_save_persisted_auth(*state->access_token, state->refresh_token,
                                       state->auth_api_base_url);
  }
  if (save) {
    auto saved = save->wait();
    if (!saved)
      std::fprintf(stderr, "[auth] token persistence failed (session kept in-memory): %s\n",
                   saved.error().message().c_str());
  }
  return Json();
}

Result<Json> clear_auth_tokens(Call& call) {
  QXR_TRY(auto session, session_of(call));
  std::optional<PendingChange> cleared;
  {
    auto state = session->write();
    *state = AuthState{};
    forget_last_refresh();
    cleared = begin_clear_persisted_auth();
  }
  (void)cleared->wait();
  return Json();
}

Result<Json> get_access_token_expiry(Call& call) {
  QXR_TRY(auto session, session_of(call));
  std::optional<std::uint64_t> expires_at = session->read()->expires_at;
  if (!expires_at) return Json();
  return Json(*expires_at);
}

}  // namespace

void register_auth_commands(Dispatcher& dispatcher) {
  dispatcher.handle("get_auth_headers", get_auth_headers);
  dispatcher.handle("refresh_auth_and_get_headers", refresh_auth_and_get_headers);
  dispatcher.handle("update_auth_tokens", update_auth_tokens);
  dispatcher.handle("clear_auth_tokens", clear_auth_tokens);
  dispatcher.handle("get_access_token_expiry", get_access_token_expiry);
}

}  // namespace qxr::auth
