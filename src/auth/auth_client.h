// Getting a usable access token: the tokens of one request, the exchange of
// the refresh token with the auth service, and the recovery after a 401.
//
// One exchange with the auth service runs at a time (the refresh gate). The
// refreshes of the same refresh token that reach the gate while it runs
// share its outcome, a failure included; a refresh after a failed exchange
// makes a new one. A successful reply is also remembered for 15 seconds, so
// refreshes that started from the same refresh token take it instead of
// sending that token again. A refresh that waits for an exchange holds no
// thread, and a refresh never holds the session lock and the gate at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/auth_state.h"
#include "core/http.h"
#include "core/result.h"

namespace qxr::auth {

// The log target of every event of the session client.
inline constexpr std::string_view kAuthLogTarget = "app_lib::auth::auth_client";

// Copies of the session's tokens for one request.
struct SessionTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> auth_api_base_url;
};

// Fails with "No access token available".
Result<SessionTokens> read_session_tokens(SharedAuthState& session);

// The token data of a successful refresh reply.
struct RefreshTokenData {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;  // Unix seconds
};

struct RefreshFailure {
  enum class Kind {
    Other,     // the session is left alone
    Rejected,  // the refresh token is missing, empty or refused
  };
  Kind kind;
  std::string message;
  std::optional<std::string> code;  // Rejected only

  static RefreshFailure other(std::string message) {
    return {Kind::Other, std::move(message), std::nullopt};
  }
  static RefreshFailure rejected(std::string message, std::optional<std::string> code) {
    return {Kind::Rejected, std::move(message), std::move(code)};
  }
  bool is_rejected() const { return kind == Kind::Rejected; }
};

// The new access token, or why there is none.
using RefreshResult = std::variant<std::string, RefreshFailure>;

// Trades the session's refresh token for a new pair, rewrites the session
// and the stored tokens. A rejection of the refresh token that the session
// still holds ends the session: it and the store are cleared and the page
// hears "auth-session-expired".
RefreshResult refresh_access_token(SharedAuthState& session);
// The same without waiting: `done` gets the result, on this thread or, when
// the refresh waits for an exchange in progress, on the thread that ran it.
void refresh_access_token_then(std::shared_ptr<SharedAuthState> session,
                               std::function<void(RefreshResult)> done);

struct RefreshClassification {
  bool rejected = false;
  std::optional<std::string> code;  // trimmed, never empty
};
// Whether a failed refresh reply refuses the refresh token for good: one of
// the codes AUTH001, AUTH031, AUTH032, AUTH033, or a 401 without a code.
RefreshClassification classify_refresh_failure(std::uint16_t status, std::string_view body);

// A usable access token after the server refused `refused_token`: the
// session's current one when another task refreshed meanwhile, else a new
// one. Fails with "Token refresh failed: {}" or "Session expired. Please log
// in again.".
Result<std::string> recover_after_unauthorized(SharedAuthState& session,
                                               std::string_view refused_token);

// Builds the caller's request from scratch with the bearer token given,
// sends it and answers the response or the transport error.
using SendStep = std::function<Result<http::Response>(const std::string& bearer_token)>;

// Sends with `access_token`; after a 401, recovers a token and sends once
// more. Answers the response to keep (any status but a second 401).
Result<http::Response> send_authorized(SharedAuthState& session, std::string access_token,
                                       const SendStep& send);

// Empties the memo of the last exchange; an exchange in progress is not
// remembered and shares its outcome with no further refresh. Never waits
// for the auth service.
void forget_last_refresh();

// Emits "auth-session-expired" with {"code": code or null} once the
// process-wide application handle is set; nothing before.
void emit_auth_session_expired(const std::optional<std::string>& code);

// ---------------------------------------------------------------------------
// Seams for tests. The program never sets them.

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Replaces the clock of the memo; null restores the steady clock.
void set_refresh_clock(MonotonicClock clock);
// Adjusts the refresh client's options (for example to trust a test
// authority); null removes the adjustment.
void set_refresh_client_hook(std::function<void(http::ClientOptions&)> hook);

}  // namespace qxr::auth
