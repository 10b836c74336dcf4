// Token refresh and the 401 recovery against a real HTTPS auth service on
// loopback that answers as each test scripts it. The memo's clock is a test
// clock; the stored credential is the in-memory store; every log event is
// captured at trace level and checked for the tokens in TearDown.
#include "auth/auth_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_commands.h"
#include "auth/fakes.h"
#include "auth/persisted_auth.h"
#include "dispatch/app_handle.h"
#include "dispatch/dispatch.h"
#include "fixtures/captured_events.h"
#include "fixtures/https_server.h"
#include "fixtures/time_scale.h"
#include "fixtures/wait.h"
#include "telemetry/logging.h"

namespace qxr::auth {
namespace {

using namespace std::chrono_literals;

// Distinctive token texts, so that a leak cannot hide behind a short word.
const std::string kAccess0 = "acc0-5b1d7e", kRefresh0 = "ref0-9c2f41";
// The second pair is what the scripted auth service hands out by default, so a test can tell a
// refreshed token from the signed-in one.
const std::string kAccess1 = "acc1-e83a06", kRefresh1 = "ref1-4d77b2";

using testing::captured;
using testing::CapturingEvents;

// Builds a success reply whose exp becomes the session's expires_at; the extra top-level "unused"
// field shows that fields beside "data" do not break parsing.
std::string reply_body(const std::string& access, const std::string& refresh,
                       std::uint64_t exp = 1900000000) {
  return json::compact(
      Json{{"data", {{"accessToken", access}, {"refreshToken", refresh}, {"iat", 1}, {"exp", exp}}},
           {"unused", true}});
}

// Each test gets its own HTTPS server, in-memory secret store and session, all constructed before
// SetUp installs the process-wide refresh clock and client hook.
class AuthClient : public ::testing::Test {
 protected:
  // What the next POST to the refresh endpoint gets; answer() replaces it and the handler copies
  // it per request.
  struct Scripted {
    int status = 200;
    std::string body;
    bool cut_short = false;  // the connection closes before the whole body
  };

  // Order matters: capture is set up and cleared first, then the refresh memo is forgotten, the
  // globals installed, the handler registered and a default success scripted.
  void SetUp() override {
    testing::capture_events_and_logs();
    {
      std::lock_guard lock(captured().m);
      captured().events.clear();
      captured().log_lines.clear();
    }
    // Without this, a memo left by an earlier test could serve a refresh token without an exchange
    // and make the post counts wrong.
    forget_last_refresh();
    // The memo's time is epoch_ plus clock_ms_, so advance() moves it forward without sleeping;
    // the atomic lets refresh threads read it while the test writes it.
    set_refresh_clock([this] { return epoch_ + std::chrono::milliseconds(clock_ms_.load()); });
    // The test server's certificate is not from a system authority, so every refresh client gets
    // the server's CA added; without it the handshake fails before anything is posted.
    set_refresh_client_hook(
        [ca = server_.ca_file()](http::ClientOptions& o) { o.extra_ca_file = ca; });
    server_.server().Post(
        "/auth/refresh-token", [this](const httplib::Request& req, httplib::Response& res) {
          // The request is recorded and the script copied under m_, then the lock is dropped
          // before on_post_, so a blocking on_post_ never stalls posts() polled by other threads.
          Scripted reply;
          {
            std::lock_guard lock(m_);
            posts_.push_back(req);
            reply = script_;
          }
          // Runs on the server thread after the post is counted, so a waiting test already sees
          // posts() == 1 while the exchange is held.
          if (on_post_) on_post_();
          res.status = reply.status;
          if (!reply.cut_short) {
            res.set_content(reply.body, "application/json");
            return;
          }
          // Declares 64 more bytes than it writes: the body goes out once at offset 0, then false
          // ends the stream, so a 19-byte body announced as 83 arrives cut short.
          res.set_content_provider(
              reply.body.size() + 64, "application/json",
              [body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == 0) sink.write(body.data(), body.size());
                return offset == 0;
              });
        });
    // By default a refresh succeeds with the second token pair.
    answer(200, reply_body(kAccess1, kRefresh1));
  }

  // The clock and hook are process-wide, so they are reset before the next test; then every
  // captured log line is checked for each of the four tokens.
  void TearDown() override {
    set_refresh_clock(nullptr);
    set_refresh_client_hook(nullptr);
    std::lock_guard lock(captured().m);
    for (const auto& line : captured().log_lines)
      for (const auto* token : {&kAccess0, &kRefresh0, &kAccess1, &kRefresh1})
        EXPECT_EQ(line.find(*token), std::string::npos) << "a token in the log: " << line;
  }

  // Takes effect for every later POST until replaced.
  void answer(int status, std::string body, bool cut_short = false) {
    std::lock_guard lock(m_);
    script_ = {status, std::move(body), cut_short};
  }
  std::size_t posts() {
    std::lock_guard lock(m_);
    return posts_.size();
  }
  // Returns a copy of the i-th recorded request; at() throws when fewer requests arrived.
  httplib::Request post(std::size_t i) {
    std::lock_guard lock(m_);
    return posts_.at(i);
  }
  // Returns a copy taken under the capture lock, so callers read it without holding that lock.
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(captured().m);
    return captured().events;
  }
  // True when the text occurs as a substring of any captured log line.
  bool logged(std::string_view text) {
    std::lock_guard lock(captured().m);
    for (const auto& line : captured().log_lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // A signed-in session whose auth service is the test server.
  void sign_in(std::string base_url = "") {
    // An empty base means the fixture's own server.
    if (base_url.empty()) base_url = server_.base_url();
    *session_.write() = AuthState{kAccess0, kRefresh0, base_url, 1000};
    // The same session is persisted too, so a test can check whether a refresh overwrote or
    // removed it.
    ASSERT_TRUE(save_persisted_auth(kAccess0, kRefresh0, base_url));
  }
  // Only moves the memo's clock; real time is unaffected.
  void advance(std::chrono::milliseconds by) { clock_ms_ += by.count(); }

  // The store behind save_persisted_auth and load_persisted_auth; refuse_writes makes its writes
  // fail.
  testing::ScopedMemorySecretStore store_;
  testing::HttpsServer server_;
  // The session the refresh reads its refresh token and base URL from and writes the new pair
  // into.
  SharedAuthState session_;
  // Hook run for every refresh POST, outside m_; tests use it to hold an exchange or change the
  // session mid-flight.
  std::function<void()> on_post_;

 private:
  // Fixed at construction, so the memo clock starts at offset zero in each test.
  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> clock_ms_{0};
  std::mutex m_;
  std::vector<httplib::Request> posts_;
  Scripted script_;
};

// Flattens a result into one string, so EXPECT_EQ on a failure prints its message rather than just
// a mismatch.
std::string token_of(const RefreshResult& r) {
  if (auto* t = std::get_if<std::string>(&r)) return *t;
  return "failure: " + std::get<RefreshFailure>(r).message;
}

TEST_F(AuthClient, RefreshTradesTheRefreshTokenForANewPair) {
  // Two trailing slashes on the base: the request path must still be /auth/refresh-token, while
  // the session and store keep the base as given.
  const std::string base = server_.base_url() + "//";
  sign_in(base);
  EXPECT_EQ(token_of(refresh_access_token(session_)), kAccess1);

  ASSERT_EQ(posts(), 1u);
  auto sent = post(0);
  EXPECT_EQ(sent.path, "/auth/refresh-token") << "trailing slashes of the base are dropped";
  // The body carries only the refresh token, as compact JSON.
  EXPECT_EQ(sent.body, R"({"refreshToken":")" + kRefresh0 + R"("})");
  EXPECT_EQ(sent.get_header_value("Content-Type"), "application/json");
  // The refresh token in the body is the only credential sent; the old access token is not
  // attached.
  EXPECT_FALSE(sent.has_header("Authorization"));

  auto state = *session_.read();
  EXPECT_EQ(state.access_token, kAccess1);
  EXPECT_EQ(state.refresh_token, kRefresh1);
  EXPECT_EQ(state.auth_api_base_url, base) << "kept as the session held it";
  // Taken from the reply's exp field written by reply_body.
  EXPECT_EQ(state.expires_at, 1900000000u);
  auto stored = load_persisted_auth();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, kAccess1);
  EXPECT_EQ(stored->refresh_token, kRefresh1);
  EXPECT_EQ(stored->auth_api_base_url, base);
  EXPECT_TRUE(logged("access token refreshed")) << "information of the auth module";
  EXPECT_TRUE(logged("persisted=true"));
  // A success ends no session, so no event is emitted.
  EXPECT_TRUE(events().empty());
}

// The hook copies the options before adding the CA, so the copy shows what the client would use
// outside a test.
TEST_F(AuthClient, TheExchangeHasTimeLimitsAndTrustsOnlyTheSystemAuthorities) {
  std::optional<http::ClientOptions> seen;
  set_refresh_client_hook([&, ca = server_.ca_file()](http::ClientOptions& o) {
    seen = o;
    o.extra_ca_file = ca;
  });
  sign_in();
  ASSERT_EQ(token_of(refresh_access_token(session_)), kAccess1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->timeouts.connect, std::chrono::milliseconds(30000));
  EXPECT_EQ(seen->timeouts.total, std::chrono::milliseconds(60000));
  EXPECT_FALSE(seen->extra_ca_file) << "only a test adds an authority";
  ASSERT_TRUE(seen->redirects);

  // Without the test's authority the exchange fails before the token is sent.
  set_refresh_client_hook(nullptr);
  // Signing in again restores the same refresh token, which the memo would otherwise answer for 15
  // seconds without any exchange.
  forget_last_refresh();
  sign_in();
  auto untrusted = refresh_access_token(session_);
  ASSERT_TRUE(std::holds_alternative<RefreshFailure>(untrusted));
  EXPECT_EQ(std::get<RefreshFailure>(untrusted).message.rfind("Failed to refresh token: ", 0), 0u);
  // Still the one post from before: the untrusted handshake fails before a request reaches the
  // handler.
  EXPECT_EQ(posts(), 1u);
}

TEST_F(AuthClient, TwoConcurrentRefreshesMakeOneExchange) {
  sign_in();
  // The exchange is held until the second refresh has started from the same
  // refresh token and waits at the gate.
  std::atomic<bool> second_started{false};
  // Holds the exchange until the second thread has started, then for a scaled 200 ms so the second
  // refresh can reach the gate while the exchange is in flight.
  on_post_ = [&] {
    while (!second_started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(testing::scaled(200ms));
  };
  RefreshResult a, b;
  std::thread first([&] { a = refresh_access_token(session_); });
  std::thread second([&] {
    while (posts() == 0) std::this_thread::sleep_for(1ms);
    second_started = true;
    b = refresh_access_token(session_);
  });
  first.join();
  second.join();
  EXPECT_EQ(token_of(a), kAccess1);
  EXPECT_EQ(token_of(b), kAccess1);
  // One exchange answered both callers.
  EXPECT_EQ(posts(), 1u);
}

// The refreshes that reached the gate while an exchange ran share its
// outcome, a failure as much as a success; a refresh after the failure
// makes an exchange of its own.
TEST_F(AuthClient, AFailedExchangeAnswersEveryRefreshThatWaitedForIt) {
  sign_in();
  // A failing exchange, held open by on_post_ until release, so the waiters queue behind it.
  answer(503, "busy");
  constexpr std::size_t kWaiting = 8;
  std::atomic<bool> release{false};
  on_post_ = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  std::vector<RefreshResult> results(kWaiting + 1);
  std::vector<std::thread> refreshes;
  refreshes.emplace_back([&] { results[0] = refresh_access_token(session_); });
  while (posts() == 0) std::this_thread::sleep_for(1ms);
  std::atomic<std::size_t> answered{0};
  // The waiters use a separate SharedAuthState copied from the session, yet still join the
  // exchange in progress rather than starting their own.
  auto shared = std::make_shared<SharedAuthState>(*session_.read());
  for (std::size_t i = 1; i <= kWaiting; ++i)
    refresh_access_token_then(shared, [&, i](RefreshResult r) {
      results[i] = std::move(r);
      ++answered;
    });
  EXPECT_EQ(answered.load(), 0u) << "they wait for the exchange in progress";
  release = true;
  refreshes[0].join();
  // Waits up to five seconds for every callback, since they run after the exchange finishes on
  // another thread.
  ASSERT_TRUE(testing::wait_for_state([&] { return answered.load() == kWaiting; }, 5s));
  // All nine results carry the same failure; "busy" is 4 bytes, hence "reply of 4 bytes".
  for (const auto& r : results)
    EXPECT_EQ(token_of(r),
              "failure: Token refresh failed (503 Service Unavailable): reply of 4 "
              "bytes not shown");
  EXPECT_EQ(posts(), 1u) << "one exchange for all of them";

  // After the failure a refresh tries again.
  on_post_ = nullptr;
  answer(200, reply_body(kAccess1, kRefresh1));
  EXPECT_EQ(token_of(refresh_access_token(session_)), kAccess1);
  EXPECT_EQ(posts(), 2u);
}

TEST_F(AuthClient, TheMemoServesTheSameRefreshTokenForFifteenWholeSeconds) {
  struct Case {
    std::chrono::milliseconds later;
    bool same_token;
    std::size_t posts;
  };
  // Within 14999 ms the same refresh token is served from the memo (one post); at 15000 ms or
  // later a new exchange runs; a different refresh token always makes its own exchange.
  const std::vector<Case> cases = {
      {0ms, true, 1},     {14000ms, true, 1}, {14999ms, true, 1},
      {15000ms, true, 2}, {60000ms, true, 2}, {1000ms, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.later.count()) + " ms later");
    // Each case starts without a memo, and posts are counted relative to the case's start.
    forget_last_refresh();
    sign_in();
    std::size_t before = posts();
    ASSERT_EQ(token_of(refresh_access_token(session_)), kAccess1);
    // A task that read the session before that refresh now refreshes too.
    advance(c.later);
    // After the first refresh the session holds kRefresh1; this puts back the token a stale task
    // would still hold, or a different one.
    session_.write()->refresh_token = c.same_token ? kRefresh0 : "ref-other-0a";
    ASSERT_EQ(token_of(refresh_access_token(session_)), kAccess1);
    EXPECT_EQ(posts() - before, c.posts);
  }
}

TEST_F(AuthClient, AnswersOfTheAuthServiceEndOrKeepTheSession) {
  struct Case {
    int status;
    std::string body;
    bool rejected;
    std::string message;
    Json code;  // of the event, when the session ends
    bool cut_short = false;
  };
  // In these cases a 401 with no readable code (non-JSON, null, blank, ill-formed or cut short)
  // ends the session, as do AUTH001, AUTH031 and AUTH033 after trimming; any other code, lowercase
  // or malformed, keeps it. Byte counts are the body's length, e.g. "not json" is 8.
  const std::vector<Case> cases = {
      // A refused refresh names its status and a plain error code, else the
      // size of the reply: the reply itself may echo the token.
      {401, "not json", true, "Token refresh failed (401 Unauthorized): reply of 8 bytes not shown",
       nullptr},
      {401, R"({"code":null})", true,
       "Token refresh failed (401 Unauthorized): reply of 13 bytes not shown", nullptr},
      {401, R"({"code":"  "})", true,
       "Token refresh failed (401 Unauthorized): reply of 13 bytes not shown", nullptr},
      {400, R"({"code":" AUTH031 "})", true, "Token refresh failed (400 Bad Request): code AUTH031",
       "AUTH031"},
      {403, R"({"code":"AUTH001"})", true, "Token refresh failed (403 Forbidden): code AUTH001",
       "AUTH001"},
      {500, R"({"code":"AUTH033","x":1})", true,
       "Token refresh failed (500 Internal Server Error): code AUTH033", "AUTH033"},
      {401, R"({"code":"AUTH999"})", false, "Token refresh failed (401 Unauthorized): code AUTH999",
       nullptr},
      {400, R"({"code":"auth031"})", false, "Token refresh failed (400 Bad Request): code auth031",
       nullptr},
      {400, "", false, "Token refresh failed (400 Bad Request): empty reply", nullptr},
      {503, "down", false,
       "Token refresh failed (503 Service Unavailable): reply of 4 bytes not shown", nullptr},
      {200, R"({"data":{"accessToken":"x"}})", false,
       "Failed to parse refresh token response: missing field `refreshToken`", nullptr},
      {200, "<html>", false, "Failed to parse refresh token response: ", nullptr},
      // The code is read from the body's bytes: ill-formed UTF-8 is no code.
      {401, "{\"code\":\"AUTH999\xff\"}", true,
       "Token refresh failed (401 Unauthorized): reply of 19 bytes not shown", nullptr},
      // A body that breaks off reads as empty.
      {401, R"({"code":"AUTH999")", true, "Token refresh failed (401 Unauthorized): empty reply",
       nullptr, true},
      {400, R"({"code":"AUTH031"})", false, "Token refresh failed (400 Bad Request): empty reply",
       nullptr, true},
      {200, reply_body(kAccess1, kRefresh1), false,
       "Failed to parse refresh token response: error reading response body for url (", nullptr,
       true},
      // No token of the request or the reply reaches the failure text.
      {500, R"({"detail":"refresh token )" + kRefresh0 + R"( is unknown"})", false,
       "Token refresh failed (500 Internal Server Error): reply of 49 bytes not shown", nullptr},
      // Nor in another encoding, nor as the code or a part of it; a code
      // that is not a plain word is not named either.
      {500, R"({"detail":"refresh token \u0072ef0\u002d9c2f41 is unknown"})", false,
       "Token refresh failed (500 Internal Server Error): reply of 59 bytes not shown", nullptr},
      {400, R"({"code":"AUTH999","detail":"ref0%2D9c2f41"})", false,
       "Token refresh failed (400 Bad Request): code AUTH999", nullptr},
      {401, R"({"code":")" + kRefresh0 + R"("})", false,
       "Token refresh failed (401 Unauthorized): reply of 22 bytes not shown", nullptr},
      {401, R"({"code":"9c2f41"})", false,
       "Token refresh failed (401 Unauthorized): reply of 17 bytes not shown", nullptr},
      {401, R"({"code":"AUTH 1"})", false,
       "Token refresh failed (401 Unauthorized): reply of 17 bytes not shown", nullptr},
      {401, R"({"code":")" + std::string(33, 'A') + R"("})", false,
       "Token refresh failed (401 Unauthorized): reply of 44 bytes not shown", nullptr},
      {200, R"({"data":{"accessToken":")" + kAccess1 + "\x01", false,
       "Failed to parse refresh token response: ", nullptr},
      {200, R"({"data":{"accessToken":")" + kAccess1 + R"(","refreshToken":")" + kRefresh1, false,
       "Failed to parse refresh token response: ", nullptr},
      {200, json::compact(Json{{"data", reply_body(kAccess1, kRefresh1)}}), false,
       "Failed to parse refresh token response: invalid type: string, expected struct "
       "RefreshTokenData",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case starts without a memo or events, since a rejection emits one event and the check
    // is for exactly one.
    forget_last_refresh();
    {
      std::lock_guard lock(captured().m);
      captured().events.clear();
    }
    sign_in();
    answer(c.status, c.body, c.cut_short);
    auto result = refresh_access_token(session_);
    ASSERT_TRUE(std::holds_alternative<RefreshFailure>(result));
    const auto& failure = std::get<RefreshFailure>(result);
    EXPECT_EQ(failure.is_rejected(), c.rejected);
    // Parse failures of a 200 end with the parser's own text, so only the prefix is compared for
    // those cases.
    EXPECT_EQ(failure.message.substr(0, c.message.size()), c.message);
    // Any non-2xx failure text must match in full.
    if (c.status < 200 || c.status >= 300) {
      EXPECT_EQ(failure.message, c.message);
    }
    // Neither token pair may appear in the failure text, whatever the reply echoed.
    for (const auto* token : {&kAccess0, &kRefresh0, &kAccess1, &kRefresh1})
      EXPECT_EQ(failure.message.find(*token), std::string::npos) << failure.message;
    auto state = *session_.read();
    // A rejection clears all four session fields, removes the stored session and emits one
    // auth-session-expired event carrying the code, null when none was read.
    if (c.rejected) {
      EXPECT_EQ(state.access_token, std::nullopt);
      EXPECT_EQ(state.refresh_token, std::nullopt);
      EXPECT_EQ(state.auth_api_base_url, std::nullopt);
      EXPECT_EQ(state.expires_at, std::nullopt);
      EXPECT_EQ(load_persisted_auth(), std::nullopt);
      auto sent = events();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, "auth-session-expired");
      EXPECT_EQ(sent[0].second, (Json{{"code", c.code}}));
    } else {
      EXPECT_EQ(state.access_token, kAccess0);
      EXPECT_EQ(state.refresh_token, kRefresh0);
      EXPECT_TRUE(load_persisted_auth());
      EXPECT_TRUE(events().empty());
    }
  }
  // Checked after the loop, because these lines come from the rejecting cases only.
  EXPECT_TRUE(logged("session ended: the current refresh token was rejected"));
  EXPECT_TRUE(logged("refresh token rejected by server code=\"AUTH001\""));
}

TEST_F(AuthClient, ARejectedStaleTokenKeepsTheNewerSession) {
  sign_in();
  // A rejection that would end the session if it still applied to the current token.
  answer(401, R"({"code":"AUTH032"})");
  // The page hands over a new session while the exchange is on its way.
  on_post_ = [this] { session_.write()->refresh_token = "ref-newer-77"; };
  auto result = refresh_access_token(session_);
  ASSERT_TRUE(std::holds_alternative<RefreshFailure>(result));
  EXPECT_TRUE(std::get<RefreshFailure>(result).is_rejected());
  // The failure still reports the rejection and its code, though the session is kept.
  EXPECT_EQ(std::get<RefreshFailure>(result).code, "AUTH032");
  EXPECT_EQ(session_.read()->refresh_token, "ref-newer-77");
  EXPECT_EQ(session_.read()->access_token, kAccess0);
  EXPECT_TRUE(load_persisted_auth());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logged("a stale refresh token was rejected"));
}

TEST_F(AuthClient, FailuresBeforeAnyExchange) {
  struct Case {
    AuthState session;
    bool rejected;
    std::string message;
    bool ends_session;
  };
  // No URL is not a rejection; a missing refresh token is a rejection that keeps the session; an
  // empty one ends it and emits an event.
  const std::vector<Case> cases = {
      {{kAccess0, kRefresh0, std::nullopt, 5}, false, "No auth API URL", false},
      {{kAccess0, std::nullopt, server_.base_url(), 5}, true, "No refresh token", false},
      {{kAccess0, "", server_.base_url(), 5}, true, "Refresh token is empty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    *session_.write() = c.session;
    // A stored session exists before each case, so removal by an ending case can be observed.
    ASSERT_TRUE(save_persisted_auth(kAccess0, std::nullopt, std::nullopt));
    auto result = refresh_access_token(session_);
    ASSERT_TRUE(std::holds_alternative<RefreshFailure>(result));
    EXPECT_EQ(std::get<RefreshFailure>(result).message, c.message);
    EXPECT_EQ(std::get<RefreshFailure>(result).is_rejected(), c.rejected);
    EXPECT_EQ(session_.read()->access_token.has_value(), !c.ends_session);
    EXPECT_EQ(load_persisted_auth().has_value(), !c.ends_session);
    EXPECT_EQ(events().size(), c.ends_session ? 1u : 0u);
  }
  // None of these cases reaches the server.
  EXPECT_EQ(posts(), 0u);
}

TEST_F(AuthClient, TheRefreshTokenTravelsOnlyOverHttpsToTheAuthService) {
  testing::HttpsServer::Options both;
  both.plain = true;
  // A second server that listens on both plain HTTP and HTTPS; any request reaching it counts
  // toward elsewhere.
  testing::HttpsServer other(both);
  std::atomic<int> elsewhere{0};
  auto count = [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere;
    res.set_content(reply_body(kAccess1, kRefresh1), "application/json");
  };
  other.plain_server().Post("/auth/refresh-token", count);
  other.server().Post("/auth/refresh-token", count);

  // An http base URL: refused before anything is sent.
  sign_in(other.plain_base_url());
  // Refused before sending, as a non-rejection failure, so the session survives.
  auto plain = refresh_access_token(session_);
  ASSERT_TRUE(std::holds_alternative<RefreshFailure>(plain));
  EXPECT_FALSE(std::get<RefreshFailure>(plain).is_rejected());
  EXPECT_EQ(std::get<RefreshFailure>(plain).message,
            "Failed to refresh token: refusing to send the refresh token over http; the auth "
            "service URL must use https");

  // A redirect to another host is not followed.
  server_.server().Post("/auth/moved/auth/refresh-token",
                        [&](const httplib::Request&, httplib::Response& res) {
                          // A redirect to the other server's origin, where the refresh token would
                          // go to another host.
                          res.status = 307;
                          res.set_header("Location", other.localhost_url("/auth/refresh-token"));
                        });
  server_.server().Post("/auth/plain/auth/refresh-token",
                        [&](const httplib::Request&, httplib::Response& res) {
                          // A redirect down to plain HTTP on the other server.
                          res.status = 308;
                          res.set_header("Location", other.plain_url("/auth/refresh-token"));
                        });
  for (const char* path : {"/auth/moved", "/auth/plain"}) {
    SCOPED_TRACE(path);
    // The base includes the path, so the refresh posts to that path plus /auth/refresh-token and
    // hits the redirecting handler.
    sign_in(server_.url(path));
    auto moved = refresh_access_token(session_);
    ASSERT_TRUE(std::holds_alternative<RefreshFailure>(moved));
    EXPECT_FALSE(std::get<RefreshFailure>(moved).is_rejected());
    EXPECT_EQ(std::get<RefreshFailure>(moved).message.rfind("Failed to refresh token: ", 0), 0u)
        << std::get<RefreshFailure>(moved).message;
    // Neither redirect delivered the refresh token to the other server.
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(session_.read()->refresh_token, kRefresh0);
  }
  EXPECT_TRUE(events().empty());

  // A redirect within the auth service's own origin is followed.
  server_.server().Post("/auth/same/auth/refresh-token",
                        [](const httplib::Request&, httplib::Response& res) {
                          // A relative Location stays on the same origin; 308 keeps the method and
                          // body, so the token is posted again.
                          res.status = 308;
                          res.set_header("Location", "/auth/refresh-token");
                        });
  sign_in(server_.url("/auth/same"));
  EXPECT_EQ(token_of(refresh_access_token(session_)), kAccess1);
  ASSERT_EQ(posts(), 1u);
  // Only the redirect target's handler records posts, and it received the original refresh token
  // body.
  EXPECT_EQ(post(0).body, R"({"refreshToken":")" + kRefresh0 + R"("})");
}

TEST_F(AuthClient, NoAnswerIsAnOtherFailureThatKeepsTheSession) {
  // A server started only for its port and then destroyed, so the connection is refused.
  auto gone = std::make_unique<testing::HttpsServer>();
  const std::string base = gone->base_url();
  gone.reset();  // nothing listens on its port any more
  sign_in(base);
  auto result = refresh_access_token(session_);
  ASSERT_TRUE(std::holds_alternative<RefreshFailure>(result));
  EXPECT_FALSE(std::get<RefreshFailure>(result).is_rejected());
  // A transport failure names the full URL it tried and keeps the session.
  EXPECT_EQ(
      std::get<RefreshFailure>(result).message,
      "Failed to refresh token: error sending request for url (" + base + "/auth/refresh-token)");
  EXPECT_EQ(session_.read()->refresh_token, kRefresh0);
  EXPECT_TRUE(load_persisted_auth());
  EXPECT_TRUE(events().empty());
}

TEST_F(AuthClient, ARefusedSaveStillReturnsTheNewToken) {
  sign_in();
  // Every write to the store now fails with this text.
  store_->refuse_writes = "the store is locked";
  // The refresh still succeeds in memory and returns the new token.
  EXPECT_EQ(token_of(refresh_access_token(session_)), kAccess1);
  EXPECT_EQ(session_.read()->access_token, kAccess1);
  // The failed save also removed the earlier stored session, so nothing is restored later.
  EXPECT_EQ(load_persisted_auth(), std::nullopt) << "the earlier session is not kept either";
  EXPECT_TRUE(logged(
      "token persistence failed (session kept in memory) error=\"Secret Service write failed: the "
      "store is locked; the earlier stored session was removed: no session is restored at the "
      "next start\""));
  EXPECT_TRUE(logged("persisted=false"));
}

// The page's session commands, dispatched as the page calls them, against
// their own managed session.
class Commands {
 public:
  // Wires the given session into a managed state and an app handle that captures events, then
  // registers the page's auth commands on this dispatcher.
  explicit Commands(std::shared_ptr<SharedAuthState> session)
      : app_(std::make_shared<CapturingEvents>(), managing(std::move(session))) {
    register_auth_commands(dispatcher_);
  }
  // The future resolves whenever the dispatcher invokes the reply, which may happen on another
  // thread after the call returns.
  std::future<Result<Json>> call(std::string name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answered = promise->get_future();
    Reply reply([promise](Result<Json> r) { promise->set_value(std::move(r)); });
    dispatcher_.dispatch(Call{std::move(name), Body(std::move(args)), reply, app_});
    return answered;
  }

 private:
  static std::shared_ptr<ManagedState> managing(std::shared_ptr<SharedAuthState> session) {
    auto managed = std::make_shared<ManagedState>();
    managed->manage(std::move(session));
    return managed;
  }
  AppHandle app_;
  Dispatcher dispatcher_;
};

TEST_F(AuthClient, AReplyForASessionThatChangedMeanwhileIsDropped) {
  struct Case {
    std::string command;
    Json args;
    std::optional<std::string> access_after, refresh_after;
  };
  const std::string kAccess2 = "acc2-61c0d4", kRefresh2 = "ref2-2b9e07";
  const std::vector<Case> cases = {
      {"clear_auth_tokens", Json::object(), std::nullopt, std::nullopt},
      {"update_auth_tokens",
       {{"accessToken", kAccess2}, {"refreshToken", kRefresh2}, {"authApiBaseUrl", "https://x"}},
       kAccess2,
       kRefresh2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    forget_last_refresh();
    // Each case uses its own session object, managed by its own Commands.
    auto session =
        std::make_shared<SharedAuthState>(AuthState{kAccess0, kRefresh0, server_.base_url(), 1000});
    ASSERT_TRUE(save_persisted_auth(kAccess0, kRefresh0, server_.base_url()));
    Commands commands(session);
    // The page signs out (or switches accounts) while the auth service is
    // still working on the refresh; its reply comes later. The command does
    // not wait for the auth service.
    std::mutex m;
    std::optional<std::future<Result<Json>>> changed;
    bool answered_while_held = false;
    // Runs on the server thread while the exchange is held: the command is sent and must answer
    // within a scaled 5 s, because the exchange cannot finish until this hook returns.
    on_post_ = [&] {
      std::lock_guard lock(m);
      changed = commands.call(c.command, c.args);
      answered_while_held = changed->wait_for(testing::scaled(5s)) == std::future_status::ready;
    };
    // Blocks until the held exchange answers, which is after on_post_ has returned.
    auto refreshed = commands.call("refresh_auth_and_get_headers").get();
    // Taken so that changed and answered_while_held, written on the server thread, are read only
    // after that thread released the mutex.
    std::lock_guard lock(m);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(answered_while_held) << "the command waited for the exchange";
    auto change = changed->get();
    ASSERT_TRUE(change) << change.error().message();
    // Both commands answer with a null JSON value on success.
    EXPECT_EQ(change.value(), Json());

    ASSERT_FALSE(refreshed) << refreshed.value();
    // The late refresh reply is dropped rather than written over the signed-out or switched
    // session.
    EXPECT_EQ(refreshed.error().message(), "Session changed during token refresh");
    auto state = *session->read();
    // The session and store hold what the command set, not the refreshed pair.
    EXPECT_EQ(state.access_token, c.access_after);
    EXPECT_EQ(state.refresh_token, c.refresh_after);
    auto stored = load_persisted_auth();
    EXPECT_EQ(stored ? std::optional(stored->access_token) : std::nullopt, c.access_after);
    EXPECT_TRUE(logged("a refresh reply arrived after the session changed; dropping it"));
    EXPECT_TRUE(events().empty());
    on_post_ = nullptr;
  }
  // One exchange per case.
  EXPECT_EQ(posts(), 2u);
}

// ---------------------------------------------------------------------------

class SendAuthorized : public AuthClient {
 protected:
  void SetUp() override {
    AuthClient::SetUp();
    // Counts every call and answers 401 unless the bearer token equals accepted_.
    server_.server().Get("/api/thing", [this](const httplib::Request& req, httplib::Response& res) {
      ++api_calls_;
      std::string auth = req.get_header_value("Authorization");
      if (auth == "Bearer " + accepted_) {
        res.set_content("done", "text/plain");
      } else {
        res.status = 401;
      }
    });
  }
  // One send of GET /api/thing with the given bearer token, trusting the test server's CA;
  // send_authorized may call it twice.
  SendStep step() {
    return [this](const std::string& token) -> Result<http::Response> {
      http::ClientOptions options;
      options.extra_ca_file = server_.ca_file();
      // Returns the client-creation error from the step instead of sending.
      QXR_TRY(auto client, http::Client::create(options));
      http::Request request;
      request.url = server_.url("/api/thing");
      request.headers.push_back({"Authorization", "Bearer " + token});
      return client.send(request);
    };
  }
  // By default only the refreshed token is accepted, so a first try with kAccess0 gets 401.
  std::string accepted_ = kAccess1;
  std::atomic<int> api_calls_{0};
};

TEST_F(SendAuthorized, ResendsOnceWithTheRefreshedToken) {
  sign_in();
  auto response = send_authorized(session_, kAccess0, step());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "done");
  // A 401, one refresh, then a resend with the new token: two API calls and one exchange.
  EXPECT_EQ(api_calls_.load(), 2);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(SendAuthorized, AFirstSuccessOrOtherStatusIsKept) {
  sign_in();
  accepted_ = kAccess0;
  auto response = send_authorized(session_, kAccess0, step());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(api_calls_.load(), 1);
  // The first answer is kept when it is not a 401, so no refresh is attempted.
  EXPECT_EQ(posts(), 0u);
}

TEST_F(SendAuthorized, TakesATokenAnotherTaskAlreadyRefreshed) {
  sign_in();
  // The session already holds a token different from the one that got 401, so the retry uses it
  // without exchanging.
  session_.write()->access_token = kAccess1;
  auto response = send_authorized(session_, kAccess0, step());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(api_calls_.load(), 2);
  EXPECT_EQ(posts(), 0u) << "no exchange of its own";
}

TEST_F(SendAuthorized, FailureTexts) {
  struct Case {
    int refresh_status;
    std::string refresh_body;
    std::string accepted;
    std::string error;
    int api_calls;
  };
  // A refresh that works but is still refused after two calls; a rejected refresh reports an
  // expired session after one call; another refresh failure is wrapped in "Token refresh failed:
  // ".
  const std::vector<Case> cases = {
      {200, reply_body(kAccess1, kRefresh1), "nobody",
       "Request failed after token refresh: still unauthorized", 2},
      {401, R"({"code":"AUTH031"})", kAccess1, "Session expired. Please log in again.", 1},
      {502, "bad gateway", kAccess1,
       "Token refresh failed: Token refresh failed (502 Bad Gateway): reply of 11 bytes not shown",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case starts without a memo and with a fresh call count and scripted answer.
    forget_last_refresh();
    sign_in();
    api_calls_ = 0;
    accepted_ = c.accepted;
    answer(c.refresh_status, c.refresh_body);
    auto response = send_authorized(session_, kAccess0, step());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), c.error);
    EXPECT_EQ(api_calls_.load(), c.api_calls);
  }
}

TEST_F(SendAuthorized, TransportErrorsCarryTheirCauses) {
  sign_in();
  auto failing = [](const std::string&) -> Result<http::Response> {
    // A chain of causes, rendered after the outermost message as "(a <- b)".
    return Error("error sending request for url (https://x.test/)",
                 Error("tcp connect error", Error("Connection refused (os error 111)")));
  };
  auto first = send_authorized(session_, kAccess0, failing);
  ASSERT_FALSE(first);
  // The first send failing is reported as "Request failed", with no refresh or retry.
  EXPECT_EQ(first.error().message(),
            "Request failed: error sending request for url (https://x.test/) (tcp connect error "
            "<- Connection refused (os error 111))");

  int calls = 0;
  auto second_fails = [&](const std::string& token) -> Result<http::Response> {
    // The first call really gets 401 and triggers a refresh; the retry then fails with an error
    // that has no cause.
    if (++calls == 1) return step()(token);
    return Error("error sending request for url (https://x.test/)");
  };
  auto second = send_authorized(session_, kAccess0, second_fails);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Retry request failed: error sending request for url (https://x.test/) (no further "
            "cause)");
}

}  // namespace
}  // namespace qxr::auth
