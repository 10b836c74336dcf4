#include "auth/auth_client.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "auth/persisted_auth.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "dispatch/app_handle.h"
#include "net/upload_http.h"
#include "telemetry/log.h"

namespace qxr::auth {
namespace {

using log::Level;
using SteadyTime = std::chrono::steady_clock::time_point;

// A remembered reply is reused for fewer than this many whole seconds.
constexpr std::chrono::seconds kMemoWindow{15};
// The exchange may not stall the gate for ever.
constexpr std::chrono::seconds kRefreshConnectTimeout{30};
constexpr std::chrono::seconds kRefreshTotalTimeout{60};
// Redirects the refresh follows, on its own origin only.
constexpr std::size_t kRefreshMaxRedirects = 10;

// The memo of the latest successful exchange with the auth service.
struct LastRefresh {
  std::string sent_refresh_token;
  SteadyTime made_at;
  RefreshTokenData token_data;
};

// What an exchange (or the memo) gives every refresh that waited for it:
// the reply's token data, or the failure (a rejection ends the session of
// whoever still holds the token).
using GateOutcome = std::variant<RefreshTokenData, RefreshFailure>;

// A refresh waiting at the gate, with what it read from its session.
struct Waiter {
  SharedAuthState* session;  // kept alive by `done` or by its waiting caller
  std::string base_url;
  std::function<void(RefreshResult)> done;
};

// One exchange with the auth service and the refreshes that share its
// outcome, failure included: every refresh of the same refresh token that
// reached the gate while it ran.
struct Flight {
  std::string sent_token;
  std::string base_url;         // the first waiter's, read by the exchange without the lock
  std::vector<Waiter> waiters;  // the one that began it first; under the gate's lock
  bool forgotten = false;       // a session command ran meanwhile: no memo, no joiners
};

// REFRESH_GATE: one exchange at a time, the memo, and the refreshes queued
// for a later exchange (another refresh token's). Nobody waits on this lock
// for longer than a few lines: a refresh that waits for an exchange is
// answered by the thread that ran it, and holds no thread meanwhile.
struct RefreshGate {
  std::mutex m;
  std::optional<LastRefresh> memo;
  std::shared_ptr<Flight> running;
  std::deque<std::pair<std::string, Waiter>> queued;  // refresh token, refresh
};

RefreshGate& refresh_gate() {
  static RefreshGate* gate = new RefreshGate();  // used by threads that outlive main
  return *gate;
}

std::mutex g_seams;
MonotonicClock g_clock;
std::function<void(http::ClientOptions&)> g_client_hook;

SteadyTime monotonic_now() {
  std::lock_guard lock(g_seams);
  return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

Result<RefreshTokenData> parse_refresh_reply(std::string_view body) {
  return json::parse_object(body, "struct RefreshTokenResponse", [](const json::ObjectReader& r) {
    return r.nested("data", "struct RefreshTokenData", [](const json::ObjectReader& d) {
      RefreshTokenData data;
      data.access_token = d.req<std::string>("accessToken");
      data.refresh_token = d.req<std::string>("refreshToken");
      data.iat = d.req<std::uint64_t>("iat");
      data.exp = d.req<std::uint64_t>("exp");
      return data;
    });
  });
}

// Follows a redirect only to the origin that the refresh was sent to, so the
// refresh token never travels to another host or over plain http.
http::RedirectPolicy same_origin_redirects(const url::Url& origin) {
  return [host = std::string(origin.host()),
          port = origin.port_or_default()](const http::RedirectStep& step) -> Status {
    if (step.chain.size() > kRefreshMaxRedirects) return Err("too many redirects");
    if (step.target.scheme() != "https" || step.target.host() != host ||
        step.target.port_or_default() != port)
      return Err("refusing to follow a redirect away from the auth service");
    return {};
  };
}

// The auth service's answer: its status, and its body unless the body could
// not be read (then the client's error).
struct RefreshReply {
  int status = 0;
  Result<std::string> body;
};

// Sends the refresh token to `endpoint`. A failure before any response
// arrived is the client's error text.
Result<RefreshReply> post_refresh(const std::string& endpoint, const std::string& refresh_token) {
  auto target = url::parse(endpoint);
  if (!target) return Err("invalid auth service URL: " + target.error().message());
  if (target->scheme() != "https")
    return Err("refusing to send the refresh token over " + std::string(target->scheme()) +
               "; the auth service URL must use https");
  http::ClientOptions options;
  options.timeouts.connect = kRefreshConnectTimeout;
  options.timeouts.total = kRefreshTotalTimeout;
  options.redirects = same_origin_redirects(*target);
  options.max_body_bytes = net::kMaxReplyBodyBytes;
  {
    std::lock_guard lock(g_seams);
    if (g_client_hook) g_client_hook(options);
  }
  QXR_TRY(auto client, http::Client::create(std::move(options)));
  http::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::compact(Json{{"refreshToken", refresh_token}});
  // Streamed, so that a body that breaks off still leaves the status.
  std::optional<int> status;
  std::string body;
  auto sent = client.send_streaming(
      request,
      [&](const http::Response& head) -> Status {
        status = head.status;
        return {};
      },
      [&](std::string_view chunk) -> Status {
        body.append(chunk);
        return {};
      });
  if (sent) return RefreshReply{sent->status, std::move(body)};
  if (!status) return std::move(sent).error();
  return RefreshReply{*status, std::move(sent).error()};
}

// `text` with every occurrence of `secret` replaced, so that an auth service
// that echoes the request cannot put the refresh token into a failure text.
std::string without(std::string text, std::string_view secret) {
  constexpr std::string_view kMark = "[redacted]";
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMark);
    at += kMark.size();
  }
  return text;
}

// A refused refresh's reply in a few words, quoting none of it: the auth
// service may echo the refresh token in any encoding (JSON escapes, percent
// encoding, ...). Only a plain error code, neither holding the token nor
// held in it, is named; otherwise the reply's size.
std::string reply_summary(std::string_view body, const std::optional<std::string>& code,
                          std::string_view refresh_token) {
  auto plain = [&](std::string_view c) {
    if (c.size() > 32) return false;
    for (char ch : c) {
      bool word = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
      if (!word) return false;
    }
    return c.find(refresh_token) == std::string_view::npos &&
           refresh_token.find(c) == std::string_view::npos;
  };
  if (code && plain(*code)) return "code " + *code;
  if (body.empty()) return "empty reply";
  return fmt::format("reply of {} bytes not shown", body.size());
}

// The decoder's account of an unreadable reply without the reply's own text
// (a syntax error's "last read" part, the content of a string of the wrong
// type), which may hold a token.
std::string decoder_error_text(std::string message) {
  if (auto at = message.find("; last read: "); at != std::string::npos) message.erase(at);
  constexpr std::string_view kString = "invalid type: string \"";
  if (auto at = message.find(kString); at != std::string::npos) {
    auto start = at + kString.size() - 2;  // keep "invalid type: string"
    auto end = message.rfind(", expected ");
    if (end != std::string::npos && end > start) message.erase(start, end - start);
  }
  return message;
}

std::uint64_t seconds_until(std::uint64_t exp) {
  std::int64_t now = time::now_unix_seconds();
  if (now < 0) return 0;
  auto n = static_cast<std::uint64_t>(now);
  return exp > n ? exp - n : 0;
}

// Step 8: the session takes the new tokens, then the store. The reply
// belongs to the session that sent `sent_token`: once the session holds
// another refresh token (a sign-out, an account switch, a new hand-over),
// it is dropped and the session stays as it is.
RefreshResult accept_refresh(SharedAuthState& session, const RefreshTokenData& data,
                             const std::string& base_url, const std::string& sent_token) {
  std::optional<PendingChange> save;
  {
    auto state = session.write();
    // A refresh that shared another one's exchange finds its tokens in place.
    if (state->refresh_token == data.refresh_token && state->access_token == data.access_token)
      return data.access_token;
    if (state->refresh_token != sent_token) {
      QXR_LOG(Level::Info, kAuthLogTarget,
              "a refresh reply arrived after the session changed; dropping it");
      return RefreshFailure::other("Session changed during token refresh");
    }
    state->access_token = data.access_token;
    state->refresh_token = data.refresh_token;
    state->auth_api_base_url = base_url;
    state->expires_at = data.exp;
    // Handed to the store under the lock, so that a later change of the
    // session reaches the store after this one.
    save = begin_save_persisted_auth(data.access_token, data.refresh_token, base_url);
  }
  auto saved = save->wait();
  if (!saved)
    QXR_LOG(Level::Warn, kAuthLogTarget, "token persistence failed (session kept in memory)",
            {"error", saved.error().message()});
  QXR_LOG(Level::Info, kAuthLogTarget, "access token refreshed",
          {"expires_in_secs", seconds_until(data.exp)}, {"persisted", saved.ok()});
  return data.access_token;
}

// Step 9: a rejection ends the session only when it still holds the token
// that was refused.
RefreshFailure reject(SharedAuthState& session, const std::string& sent_token,
                      RefreshFailure failure) {
  std::optional<PendingChange> cleared;
  {
    auto state = session.write();
    if (state->refresh_token && *state->refresh_token == sent_token) {
      *state = AuthState{};
      cleared = begin_clear_persisted_auth();
    } else {
      QXR_LOG(Level::Info, kAuthLogTarget,
              "a stale refresh token was rejected; keeping the newer session obtained meanwhile");
    }
  }
  if (cleared) {
    (void)cleared->wait();
    emit_auth_session_expired(failure.code);
    QXR_LOG(Level::Warn, kAuthLogTarget, "session ended: the current refresh token was rejected",
            {"code", json::or_null(failure.code)});
  }
  return failure;
}

// One exchange with the auth service (steps 4 to 6), without the gate's
// lock: the reply's token data, or the failure.
GateOutcome exchange_with_auth_service(const std::string& base_url,
                                       const std::string& refresh_token) {
  std::string endpoint = base_url;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint += "/auth/refresh-token";
  auto reply = post_refresh(endpoint, refresh_token);
  if (!reply) return RefreshFailure::other("Failed to refresh token: " + reply.error().message());
  if (reply->status >= 200 && reply->status < 300) {
    auto parsed = reply->body ? parse_refresh_reply(*reply->body)
                              : Result<RefreshTokenData>(reply->body.error());
    if (!parsed)
      return RefreshFailure::other(
          "Failed to parse refresh token response: " +
          without(decoder_error_text(parsed.error().message()), refresh_token));
    return std::move(parsed).value();
  }
  // An unreadable body counts as an empty one.
  std::string body = reply->body ? std::move(*reply->body) : std::string();
  auto verdict = classify_refresh_failure(static_cast<std::uint16_t>(reply->status), body);
  std::string message =
      fmt::format("Token refresh failed ({}): {}", http::status_text(reply->status),
                  reply_summary(body, verdict.code, refresh_token));
  if (!verdict.rejected) return RefreshFailure::other(std::move(message));
  QXR_LOG(Level::Warn, kAuthLogTarget, "refresh token rejected by server",
          {"code", json::or_null(verdict.code)});
  return RefreshFailure::rejected(std::move(message), verdict.code);
}

// An outcome for the refreshes that waited for it, answered once the gate's
// lock is released.
struct Delivery {
  GateOutcome outcome;
  std::string sent_token;
  std::vector<Waiter> waiters;
};

// Steps 8 and 9 for each waiter. A session takes the outcome once; its
// other waiters get the same answer.
void deliver(std::vector<Delivery>& deliveries) {
  for (auto& d : deliveries) {
    std::vector<std::pair<SharedAuthState*, RefreshResult>> applied;
    for (auto& w : d.waiters) {
      auto same = std::find_if(applied.begin(), applied.end(),
                               [&](const auto& a) { return a.first == w.session; });
      if (same == applied.end()) {
        RefreshResult result;
        if (const auto* data = std::get_if<RefreshTokenData>(&d.outcome)) {
          result = accept_refresh(*w.session, *data, w.base_url, d.sent_token);
        } else if (const auto& failure = std::get<RefreshFailure>(d.outcome);
                   failure.is_rejected()) {
          result = reject(*w.session, d.sent_token, failure);
        } else {
          result = failure;
        }
        same = applied.insert(applied.end(), {w.session, std::move(result)});
      }
      w.done(same->second);
    }
  }
}

// Under the gate's lock, with no exchange running: serves the queued
// refreshes in order, all of one refresh token at a time. Those that the
// memo or an empty token answers go to `deliveries`; the first group that
// needs an exchange becomes the running flight, which the caller runs.
std::shared_ptr<Flight> take_next(RefreshGate& gate, std::vector<Delivery>& deliveries) {
  while (!gate.queued.empty()) {
    std::string token = gate.queued.front().first;
    std::vector<Waiter> group;
    for (auto it = gate.queued.begin(); it != gate.queued.end();) {
      if (it->first == token) {
        group.push_back(std::move(it->second));
        it = gate.queued.erase(it);
      } else {
        ++it;
      }
    }
    if (gate.memo && monotonic_now() - gate.memo->made_at < kMemoWindow &&
        gate.memo->sent_refresh_token == token) {
      deliveries.push_back({gate.memo->token_data, token, std::move(group)});
    } else if (token.empty()) {
      deliveries.push_back({RefreshFailure::rejected("Refresh token is empty", std::nullopt), token,
                            std::move(group)});
    } else {
      std::string base_url = group.front().base_url;
      gate.running = std::make_shared<Flight>(
          Flight{std::move(token), std::move(base_url), std::move(group), false});
      return gate.running;
    }
  }
  return nullptr;
}

// Runs `flight`'s exchange on this thread and answers its waiters. The
// flight that takes the gate next runs on a task of its own, or here once
// these waiters are answered when no task can be started.
void fly(std::shared_ptr<Flight> flight) {
  RefreshGate& gate = refresh_gate();
  while (flight) {
    // Whatever happens, the gate is handed on and every waiter answered.
    GateOutcome outcome = RefreshFailure::other("Failed to refresh token: the exchange failed");
    try {
      // Refreshes that join meanwhile add to the waiters under the gate's
      // lock, so the exchange reads only what the flight was made with.
      outcome = exchange_with_auth_service(flight->base_url, flight->sent_token);
    } catch (const std::exception& e) {
      outcome = RefreshFailure::other(std::string("Failed to refresh token: ") + e.what());
    } catch (...) {
    }
    std::vector<Delivery> deliveries;
    std::shared_ptr<Flight> next;
    {
      std::lock_guard lock(gate.m);
      if (const auto* data = std::get_if<RefreshTokenData>(&outcome); data && !flight->forgotten)
        gate.memo = LastRefresh{flight->sent_token, monotonic_now(), *data};
      deliveries.push_back({std::move(outcome), flight->sent_token, std::move(flight->waiters)});
      gate.running.reset();
      next = take_next(gate, deliveries);
    }
    if (next && rt::try_spawn([next] { fly(next); })) next.reset();
    deliver(deliveries);
    flight = std::move(next);
  }
}

// Steps 1 to 3, then the gate: `done` gets the refresh's result, on this
// thread or on the one that ran the exchange it waited for.
void start_refresh(SharedAuthState& session, std::function<void(RefreshResult)> done) {
  std::optional<std::string> base_url, refresh_token;
  {
    auto state = session.read();
    base_url = state->auth_api_base_url;
    refresh_token = state->refresh_token;
  }
  if (!base_url) return done(RefreshFailure::other("No auth API URL"));
  if (!refresh_token) return done(RefreshFailure::rejected("No refresh token", std::nullopt));

  RefreshGate& gate = refresh_gate();
  Waiter waiter{&session, *base_url, std::move(done)};
  std::vector<Delivery> deliveries;
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(gate.m);
    if (gate.running) {
      // The exchange in progress answers a refresh of its own token.
      if (!gate.running->forgotten && gate.running->sent_token == *refresh_token)
        gate.running->waiters.push_back(std::move(waiter));
      else
        gate.queued.emplace_back(*refresh_token, std::move(waiter));
      return;
    }
    gate.queued.emplace_back(*refresh_token, std::move(waiter));
    flight = take_next(gate, deliveries);
  }
  deliver(deliveries);
  fly(std::move(flight));
}

}  // namespace

Result<SessionTokens> read_session_tokens(SharedAuthState& session) {
  auto state = session.read();
  if (!state->access_token) return Err("No access token available");
  return SessionTokens{*state->access_token, state->refresh_token, state->auth_api_base_url};
}

void refresh_access_token_then(std::shared_ptr<SharedAuthState> session,
                               std::function<void(RefreshResult)> done) {
  SharedAuthState& held = *session;
  start_refresh(held, [session = std::move(session), done = std::move(done)](RefreshResult r) {
    done(std::move(r));
  });
}

RefreshResult refresh_access_token(SharedAuthState& session) {
  auto [sender, receiver] = rt::oneshot<RefreshResult>();
  auto answer = std::make_shared<rt::OneShotSender<RefreshResult>>(std::move(sender));
  start_refresh(session, [answer](RefreshResult r) { answer->send(std::move(r)); });
  auto result = receiver.recv();
  if (!result) return RefreshFailure::other("the token refresh ended without an answer");
  return std::move(*result);
}

RefreshClassification classify_refresh_failure(std::uint16_t status, std::string_view body) {
  auto code = json::parse_object(body, "struct AuthErrorResponse", [](const json::ObjectReader& r) {
    return r.opt<std::string>("code");
  });
  std::optional<std::string> trimmed;
  if (code && *code) {
    std::string_view t = text::trim_unicode(**code);
    if (!t.empty()) trimmed = std::string(t);
  }
  if (!trimmed) return {status == 401, std::nullopt};
  bool rejected = *trimmed == "AUTH001" || *trimmed == "AUTH031" || *trimmed == "AUTH032" ||
                  *trimmed == "AUTH033";
  return {rejected, trimmed};
}

Result<std::string> recover_after_unauthorized(SharedAuthState& session,
                                               std::string_view refused_token) {
  {
    auto state = session.read();
    if (state->access_token && *state->access_token != refused_token) {
      QXR_LOG(Level::Debug, kAuthLogTarget,
              "a concurrent task already refreshed; reusing its access token");
      return *state->access_token;
    }
  }
  auto refreshed = refresh_access_token(session);
  if (auto* token = std::get_if<std::string>(&refreshed)) return std::move(*token);
  const auto& failure = std::get<RefreshFailure>(refreshed);
  if (failure.is_rejected()) return Err("Session expired. Please log in again.");
  return Err("Token refresh failed: " + failure.message);
}

Result<http::Response> send_authorized(SharedAuthState& session, std::string access_token,
                                       const SendStep& send) {
  auto first = send(access_token);
  if (!first)
    return Err(fmt::format("Request failed: {} ({})", first.error().message(),
                           net::error_chain_text(first.error())));
  if (first->status != 401) return first;

  QXR_LOG(Level::Debug, kAuthLogTarget,
          "received 401 Unauthorized, recovering a usable access token");
  QXR_TRY(std::string token, recover_after_unauthorized(session, access_token));
  auto second = send(token);
  if (!second)
    return Err(fmt::format("Retry request failed: {} ({})", second.error().message(),
                           net::error_chain_text(second.error())));
  if (second->status == 401) return Err("Request failed after token refresh: still unauthorized");
  return second;
}

void forget_last_refresh() {
  RefreshGate& gate = refresh_gate();
  std::lock_guard lock(gate.m);
  gate.memo.reset();
  if (gate.running) gate.running->forgotten = true;
}

void emit_auth_session_expired(const std::optional<std::string>& code) {
  const AppHandle* app = app_handle();
  if (app == nullptr) return;
  (void)app->emit("auth-session-expired", Json{{"code", json::or_null(code)}});
}

void set_refresh_clock(MonotonicClock clock) {
  std::lock_guard lock(g_seams);
  g_clock = std::move(clock);
}

void set_refresh_client_hook(std::function<void(http::ClientOptions&)> hook) {
  std::lock_guard lock(g_seams);
  g_client_hook = std::move(hook);
}

}  // namespace qxr::auth
