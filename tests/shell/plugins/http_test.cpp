// The HTTP plug-in against the loopback server: scope checks on the first
// request and on every redirect hop, credentials kept on their origin, the
// body read in pieces, cancelled transfers, and the requests a page may
// hold: bounded, given up when left unread or when the page leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "fixtures/https_server.h"
#include "fixtures/loopback_peer.h"
#include "fixtures/time_scale.h"
#include "shell/app_context.h"
#include "shell/plugins/http.h"
#include "shell/plugins/plugin_runner.h"
#include "shell/plugins/url_pattern.h"

namespace qxr {
namespace {

using shell::ScopeLists;
using shell::plugins::UrlPattern;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The HTTP scope of the page's grant: command scope 1, which only the
// second entry of "plugin:http|fetch" reaches.
ScopeLists fetch_scope() {
  // Built from default arguments. The EXPECTs record failures in whichever test constructs the
  // fixture, and `at` throws if the command or scope 1 is absent.
  const shell::CommandGrant& grant = shell::build_app_context({}).permissions.grant;
  const auto& entries = grant.allowed.at("plugin:http|fetch");
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.back().scope, std::optional<std::uint64_t>(1));
  return grant.command_scopes.at(1);
}

// A pattern fixes scheme, host and port. Omitting the port matches the scheme's default, so :443
// passes and :8443 does not. ":*" matches any port, including none. User info and everything after
// the host are ignored unless the pattern has a path.
TEST(UrlPatternTest, MatchesSchemeHostPortAndLeavesTheRestOpen) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/", true},
      {"https://example.com", "https://EXAMPLE.com/a/b?q=1#f", true},
      {"https://example.com", "https://example.com:443/x", true},
      {"https://example.com", "https://example.com:8443/x", false},
      {"https://example.com", "http://example.com/", false},
      {"https://example.com", "https://example.com.evil.net/", false},
      {"https://example.com", "https://sub.example.com/", false},
      {"https://example.com", "https://user:pw@example.com/", true},
      {"https://*.example.com", "https://a.example.com/", true},
      {"https://*.example.com", "https://a.b.example.com/x", true},
      {"https://*.example.com", "https://example.com/", false},
      {"https://*.example.com", "https://evilexample.com/", false},
      {"http://localhost:*", "http://localhost:1420/x", true},
      {"http://localhost:*", "http://localhost/", true},
      {"http://localhost:*", "https://localhost:1420/", false},
      {"http://localhost:*", "http://localhost.evil.net:80/", false},
      {"http://127.0.0.1:*", "http://127.0.0.1:9/", true},
      {"http://127.0.0.1:*", "http://0x7f.1:9/", true},  // the same address, as parsed
      {"http://127.0.0.1:*", "http://127.0.0.2:9/", false},
      {"http://localhost:8080", "http://localhost:8080/", true},
      {"http://localhost:8080", "http://localhost:8081/", false},
      {"https://example.com/api/*", "https://example.com/api/v1", true},
      {"https://example.com/api/*", "https://example.com/other", false},
      {"http://[::1]:*", "http://[::1]:80/", true},
      {"mailto:*", "mailto:someone@example.com", true},
      {"mailto:*", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url);
    // Each pattern must parse; a parse failure stops the case before matching.
    auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto u = url::parse(c.url);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(p->matches(*u), c.match);
  }
}

// Rejected here: no scheme, an empty host (with or without a port), a non-numeric port, a path
// with a named parameter or a regex group, and brace alternation.
TEST(UrlPatternTest, RefusesPatternsItCannotMatchFaithfully) {
  for (const char* bad : {"example.com", "https://", "https://:8080", "https://a.com:x",
                          "https://a.com/:id", "https://a.com/(\\d+)", "https://{a,b}.com"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UrlPattern::parse(bad).ok());
  }
}

// Serves /echo, which reports what it received, and /redirect on both servers. It serves /big,
// /endless and /held only on the plain server. Each test's calls go through the plugin registered
// into `runner_` with the page's fetch scope.
class HttpPluginTest : public ::testing::Test {
 protected:
  HttpPluginTest() : server_(testing::HttpsServer::Options{.plain = true}) {
    // Registered before any call, since `call` looks the plugin up by name.
    shell::plugins::register_http_plugin(runner_.table());
    for (auto* s : {&server_.server(), &server_.plain_server()}) {
      s->Get("/echo",
             [this](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
      s->Post("/echo",
              [this](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
      s->Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", req.get_param_value("to"));
      });
    }
    server_.plain_server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_body(), "application/octet-stream");
    });
    // A body that never ends; `endless_open_` counts the transfers still
    // being written.
    server_.plain_server().Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      // Incremented when a transfer starts and decremented by the second callback when it ends, so
      // the count shows whether the plugin still holds a connection open.
      ++endless_open_;
      res.set_chunked_content_provider(
          "application/octet-stream",
          [](std::size_t, httplib::DataSink& sink) {
            // Each call of the provider writes another 64 KiB; the body has no end of its own.
            static const std::string piece(64 << 10, 'x');
            return sink.write(piece.data(), piece.size());
          },
          [this](bool) { --endless_open_; });
    });
    server_.plain_server().Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      // Answers only after up to 300 × 10 ms = 3 s, or sooner once `release_` is set, so a request
      // can be kept waiting for its head.
      for (int i = 0; i < 300 && !release_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("late", "text/plain");
    });
    // The hook adds the fixture's CA to every client the plugin builds, so TLS rows fail on scope,
    // not on the certificate. It is global, hence cleared in the destructor.
    shell::plugins::set_http_plugin_client_hook(
        [ca = server_.ca_file()](http::ClientOptions& o) { o.extra_ca_file = ca; });
  }
  // Undoes the global plugin state a test may change. It releases held handlers first, ends open
  // page fetches, restores the 60 s unread limit and drops the hook, so nothing carries into the
  // next test.
  ~HttpPluginTest() override {
    release_ = true;
    shell::plugins::cancel_page_fetches();
    shell::plugins::set_http_plugin_unread_limit(std::chrono::seconds(60));
    shell::plugins::set_http_plugin_client_hook(nullptr);
  }

  // Waits until the server writes no endless body any more.
  bool endless_closed(std::chrono::milliseconds bound) {
    // Polls every 10 ms until the count reaches zero or the bound passes, and reports which
    // happened.
    auto until = std::chrono::steady_clock::now() + bound;
    while (endless_open_ > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return endless_open_ == 0;
  }

  // 1 MiB + 256 KiB = 1,310,720 bytes, built once. The byte at i is i*7 + i/4096 cut to a char. At
  // i = 0 it is 0, and at i = 4096 it is 28673 mod 256 = 1, so the pattern shifts every 4 KiB and
  // a lost or reordered piece changes the result.
  static const std::string& big_body() {
    static const std::string body = [] {
      std::string b((1 << 20) + (1 << 18), '\0');
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + i / 4096);
      return b;
    }();
    return body;
  }

  // Replies with the method, the headers as an object (a repeated name keeps its last value) and
  // the body as an array of byte values, so binary bodies survive the JSON.
  void echo(const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    Json headers = Json::object();
    for (const auto& [name, value] : req.headers) headers[name] = value;
    res.set_content(
        json::compact(
            Json{{"method", req.method},
                 {"headers", headers},
                 {"body", Json(std::vector<unsigned char>(req.body.begin(), req.body.end()))}}),
        "application/json");
  }

  std::string plain(std::string_view path) { return server_.plain_url(path); }
  std::string plain_localhost(std::string_view path) {
    std::string url = server_.plain_url(path);
    return "http://localhost" + url.substr(std::string("http://127.0.0.1").size());
  }

  // Every fixture call carries the page's scope; a call without the scope list has to go through
  // `runner_` directly.
  Result<Json> call(const std::string& command, const Json& args) {
    return runner_.call("http", command, args, {&scope_});
  }
  // fetch, then fetch_send: the response head.
  Result<Json> send(const Json& args) {
    // QXR_TRY returns fetch's error unchanged, so fetch_send runs only with a real request id.
    QXR_TRY(auto rid, call("fetch", args));
    return call("fetch_send", Json{{"rid", rid}});
  }
  // Reads the whole body of a sent request.
  Result<std::string> read_body(const Json& rid) {
    // Each piece's `data` is an array of byte numbers. 10000 pieces bound the loop, so a body that
    // never ends gives an error instead of a hang.
    std::string out;
    for (int i = 0; i < 10000; ++i) {
      QXR_TRY(auto piece, call("fetch_read_body", Json{{"rid", rid}}));
      for (const auto& b : piece["data"]) out.push_back(static_cast<char>(b.get<int>()));
      if (piece["done"].get<bool>()) return out;
    }
    return Err("the body never ended");
  }

  std::atomic<bool> release_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> endless_open_{0};
  testing::HttpsServer server_;
  testing::PluginRunner runner_;
  // Declared last, so it is built after `server_` and `runner_`, during the fixture's
  // construction.
  ScopeLists scope_ = fetch_scope();
};

TEST_F(HttpPluginTest, FirstRequestMustBeInsideTheScope) {
  struct Case {
    std::string url;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {plain("/echo"), ""},
      {plain_localhost("/echo"), ""},
      {server_.url("/echo"), "URL not allowed by the HTTP scope: " + server_.url("/echo")},
      {server_.localhost_url("/echo"),
       "URL not allowed by the HTTP scope: " + server_.localhost_url("/echo")},
      {"http://127.0.0.2:9/echo", "URL not allowed by the HTTP scope: http://127.0.0.2:9/echo"},
      {"ftp://127.0.0.1/x", "fetch supports only http and https URLs, not ftp://127.0.0.1/x"},
      {"not a url", "invalid URL not a url: relative URL without a base"},
  };
  // Refusals are matched as prefixes, and an unchanged count shows /echo was never reached.
  // Allowed bodies are read to the end so the requests close.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    int before = requests_;
    auto head = send(Json{{"url", c.url}});
    if (c.refusal.empty()) {
      ASSERT_TRUE(head.ok()) << head.error().message();
      EXPECT_EQ((*head)["status"], 200);
      EXPECT_EQ(requests_, before + 1);
      ASSERT_TRUE(read_body((*head)["rid"]).ok());
    } else {
      ASSERT_FALSE(head.ok());
      EXPECT_THAT(head.error().message(), StartsWith(c.refusal));
      EXPECT_EQ(requests_, before) << "nothing was requested";
    }
  }
  // Without the scope nothing is allowed at all.
  auto bare = runner_.call("http", "fetch", Json{{"url", plain("/echo")}});
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "URL not allowed by the HTTP scope: " + plain("/echo"));
}

TEST_F(HttpPluginTest, EveryRedirectHopIsCheckedAndCredentialsStayOnTheirOrigin) {
  auto via = [&](const std::string& to) {
    return plain("/redirect?to=") + httplib::detail::encode_query_param(to);
  };
  // Authorization and Cookie are the credentials expected to be dropped when a hop leaves the
  // origin. X-Kept is an ordinary header that must pass on every allowed hop.
  const Json creds =
      Json::array({Json::array({"Authorization", "Bearer secret"}),
                   Json::array({"Cookie", "session=1"}), Json::array({"X-Kept", "yes"})});
  struct Case {
    std::string url;
    bool allowed;
    bool credentials_kept;
  };
  const Case cases[] = {
      {via(plain("/echo")), true, true},               // same origin
      {via(plain_localhost("/echo")), true, false},    // another origin in the scope
      {via(server_.url("/echo")), false, false},       // https is outside the scope
      {via("http://127.0.0.2:1/echo"), false, false},  // another host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    int before = requests_;
    auto head = send(Json{{"url", c.url}, {"headers", creds}});
    if (!c.allowed) {
      ASSERT_FALSE(head.ok());
      EXPECT_THAT(head.error().message(),
                  HasSubstr("redirect to a URL not allowed by the HTTP scope"));
      // The /redirect hop itself does not count, so equality means the refused target got no
      // request.
      EXPECT_EQ(requests_, before) << "the refused hop was not requested";
      continue;
    }
    ASSERT_TRUE(head.ok()) << head.error().message();
    auto body = read_body((*head)["rid"]);
    ASSERT_TRUE(body.ok());
    Json seen = Json::parse(*body);
    // Read from what /echo received, not from what was sent.
    EXPECT_EQ(seen["headers"].contains("Authorization"), c.credentials_kept);
    EXPECT_EQ(seen["headers"].contains("Cookie"), c.credentials_kept);
    EXPECT_EQ(seen["headers"]["X-Kept"], "yes");
  }
}

TEST_F(HttpPluginTest, SendsMethodHeadersAndBodyAndAnswersTheHead) {
  // `data` is raw bytes as numbers. A zero and a 255 show the body is passed through without text
  // handling.
  auto head = send(Json{{"url", plain("/echo")},
                        {"method", "POST"},
                        {"headers", Json::array({Json::array({"Content-Type", "text/plain"})})},
                        {"data", Json::array({104u, 105u, 0u, 255u})}});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ((*head)["status"], 200);
  EXPECT_EQ((*head)["statusText"], "OK");
  EXPECT_EQ((*head)["url"], plain("/echo"));
  // The head's headers are [name, value] pairs; the JSON type set by /echo must be among them.
  bool typed = false;
  for (const auto& h : (*head)["headers"])
    typed = typed || (h[0] == "Content-Type" && h[1] == "application/json");
  EXPECT_TRUE(typed);
  auto body = read_body((*head)["rid"]);
  ASSERT_TRUE(body.ok());
  Json seen = Json::parse(*body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["body"], Json::array({104, 105, 0, 255}));
}

// EXPECT_TRUE on the comparison keeps a mismatch from printing both 1.25 MiB bodies.
TEST_F(HttpPluginTest, LargeBodyArrivesWholeInPieces) {
  auto head = send(Json{{"url", plain("/big")}});
  ASSERT_TRUE(head.ok()) << head.error().message();
  auto body = read_body((*head)["rid"]);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_TRUE(*body == big_body());
  // The finished request is gone.
  auto again = call("fetch_read_body", Json{{"rid", (*head)["rid"]}});
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), HasSubstr("does not exist"));
}

TEST_F(HttpPluginTest, CancelStopsAWaitingRequestAndABody) {
  auto rid = call("fetch", Json{{"url", plain("/held")}});
  ASSERT_TRUE(rid.ok());
  auto start = std::chrono::steady_clock::now();
  // Cancels while fetch_send waits for /held, which would answer only after 3 s. The bound below
  // is far under that, so the wait must end because of the cancel.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(call("fetch_cancel", Json{{"rid", *rid}}).ok());
  });
  auto head = call("fetch_send", Json{{"rid", *rid}});
  canceller.join();
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().message(), "fetch request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(150) + testing::scaled(std::chrono::milliseconds(1350)));

  // The body of a large answer, given up after its first piece.
  auto big = send(Json{{"url", plain("/big")}});
  ASSERT_TRUE(big.ok());
  // Reads one piece, then gives up the rest; the id is gone at once.
  ASSERT_TRUE(call("fetch_read_body", Json{{"rid", (*big)["rid"]}}).ok());
  ASSERT_TRUE(call("fetch_cancel_body", Json{{"rid", (*big)["rid"]}}).ok());
  auto after = call("fetch_read_body", Json{{"rid", (*big)["rid"]}});
  ASSERT_FALSE(after.ok());
  EXPECT_THAT(after.error().message(), HasSubstr("does not exist"));
  // Sending twice, or an unknown id, is refused.
  EXPECT_THAT(call("fetch_send", Json{{"rid", 999999u}}).error().message(),
              HasSubstr("does not exist"));
}

// 4 sent endless requests plus 60 prepared ones (i from 4 to 63) make 64 open, the bound. The 65th
// is refused until one is cancelled. The endless transfers keep running unread until
// cancel_page_fetches ends every request at once.
TEST_F(HttpPluginTest, OpenRequestsAreBoundedAndAPageLeavingGivesThemAllUp) {
  // Endless bodies the page never reads, and prepared requests up to the bound.
  std::vector<Json> endless;
  for (int i = 0; i < 4; ++i) {
    auto head = send(Json{{"url", plain("/endless")}});
    ASSERT_TRUE(head.ok()) << head.error().message();
    endless.push_back((*head)["rid"]);
  }
  std::vector<Json> prepared;
  for (int i = 4; i < 64; ++i) {
    auto rid = call("fetch", Json{{"url", plain("/echo")}});
    ASSERT_TRUE(rid.ok()) << i << ": " << rid.error().message();
    prepared.push_back(*rid);
  }
  auto refused = call("fetch", Json{{"url", plain("/echo")}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "too many fetch requests open (64): read their bodies or cancel them first");
  // One given up makes room for one more.
  ASSERT_TRUE(call("fetch_cancel", Json{{"rid", prepared.back()}}).ok());
  prepared.pop_back();
  auto room = call("fetch", Json{{"url", plain("/echo")}});
  ASSERT_TRUE(room.ok()) << room.error().message();
  prepared.push_back(*room);
  // Unread endless bodies are still being written by the server, so cancelling a prepared request
  // did not close them.
  EXPECT_EQ(endless_open_, 4);

  shell::plugins::cancel_page_fetches();
  EXPECT_TRUE(endless_closed(testing::scaled(std::chrono::milliseconds(2000))))
      << endless_open_ << " transfers still running";
  for (const auto& rid : {endless.front(), prepared.front()}) {
    auto after = call("fetch_read_body", Json{{"rid", rid}});
    ASSERT_FALSE(after.ok());
    EXPECT_THAT(after.error().message(), HasSubstr("does not exist"));
  }
  // After the page leaves, new requests are accepted again.
  auto head = send(Json{{"url", plain("/echo")}});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_TRUE(read_body((*head)["rid"]).ok());
}

TEST_F(HttpPluginTest, ARequestLeftUnreadIsGivenUpAndOneBeingReadIsKept) {
  // Long enough that a read every tenth of it comes in time while the rest
  // of the suite keeps every core busy.
  const auto limit = testing::scaled(std::chrono::milliseconds(1000));
  // Global setting; the destructor puts it back to 60 s.
  shell::plugins::set_http_plugin_unread_limit(limit);
  // Read every tenth of the limit, for three limits: kept.
  auto read = send(Json{{"url", plain("/endless")}});
  ASSERT_TRUE(read.ok()) << read.error().message();
  const auto start = std::chrono::steady_clock::now();
  // About 30 reads, each within a tenth of the limit of the one before, keep the request alive for
  // three whole limits.
  while (std::chrono::steady_clock::now() - start < 3 * limit) {
    auto piece = call("fetch_read_body", Json{{"rid", (*read)["rid"]}});
    ASSERT_TRUE(piece.ok()) << piece.error().message();
    std::this_thread::sleep_for(limit / 10);
  }
  ASSERT_TRUE(call("fetch_cancel_body", Json{{"rid", (*read)["rid"]}}).ok());
  ASSERT_TRUE(endless_closed(testing::scaled(std::chrono::milliseconds(2000))));

  // An endless body and a whole small one, neither read: both given up.
  auto endless = send(Json{{"url", plain("/endless")}});
  ASSERT_TRUE(endless.ok()) << endless.error().message();
  auto small = send(Json{{"url", plain("/echo")}});
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_TRUE(endless_closed(limit + testing::scaled(std::chrono::milliseconds(2000))))
      << "the unread transfer still runs";
  // Gives the small request, sent after the endless one, another full limit without a read before
  // the next fetch triggers the sweep.
  std::this_thread::sleep_for(limit);
  // The next request looks for requests left unread.
  ASSERT_TRUE(call("fetch", Json{{"url", plain("/echo")}}).ok());
  for (const auto& head : {*endless, *small}) {
    auto after = call("fetch_read_body", Json{{"rid", head["rid"]}});
    ASSERT_FALSE(after.ok());
    EXPECT_THAT(after.error().message(), HasSubstr("does not exist"));
  }
}

// A server that takes the connection and never answers.
class SilentListener {
 public:
  // listen_on_loopback writes the chosen port into `port_`. `port_` is declared before `fd_`, so
  // its zero initializer runs first and does not overwrite that port.
  SilentListener() : fd_(testing::listen_on_loopback(64, port_)) {
    if (fd_ < 0) ADD_FAILURE() << "no loopback listener";
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/silent"; }

 private:
  int port_ = 0;
  int fd_ = -1;
};

// A body read waits on no thread and one at a time: reads of a request
// whose server stays silent are refused while one waits, blocking work
// goes on meanwhile, and the one waiting ends at the limit, giving the
// request up.
TEST_F(HttpPluginTest, OneBodyReadWaitsAtATimeAndOnlyUntilTheLimit) {
  // Scaled 1.5 s; both the waiting read and the refusals are timed against it.
  const auto limit = testing::scaled(std::chrono::milliseconds(1500));
  shell::plugins::set_http_plugin_unread_limit(limit);
  SilentListener silent;
  auto rid = call("fetch", Json{{"url", silent.url()}});
  ASSERT_TRUE(rid.ok()) << rid.error().message();
  // Kept in a shared_ptr, since replies come from plugin threads and each callback holds its own
  // reference.
  struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Result<Json>> reads;
    std::optional<Result<Json>> head;
  };
  auto answers = std::make_shared<Answers>();
  // Runs the command through the table with its own Reply and returns without waiting, so many
  // calls can be outstanding at once.
  auto start = [&](const std::string& command, Reply reply) {
    runner_.table().run(
        shell::plugins::PluginCall{Call{"plugin:http|" + command, Body(Json{{"rid", *rid}}),
                                        std::move(reply), AppHandle(nullptr, nullptr)},
                                   "http",
                                   command,
                                   {&scope_},
                                   nullptr,
                                   &runner_.context()});
  };
  start("fetch_send", Reply([answers](Result<Json> r) {
          std::lock_guard lock(answers->m);
          answers->head = std::move(r);
          answers->cv.notify_all();
        }));
  // The first read waits for a body that never comes. The other 599 must be refused at once, so
  // they all arrive within 2 s.
  constexpr std::size_t kReads = 600;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kReads; ++i)
    start("fetch_read_body", Reply([answers](Result<Json> r) {
            std::lock_guard lock(answers->m);
            answers->reads.push_back(std::move(r));
            answers->cv.notify_all();
          }));
  auto wait_reads = [&](std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(answers->m);
    answers->cv.wait_for(lock, bound, [&] { return answers->reads.size() >= n; });
    return answers->reads.size();
  };
  ASSERT_EQ(wait_reads(kReads - 1, testing::scaled(std::chrono::seconds(2))), kReads - 1)
      << "the reads after the first were not refused at once";
  {
    std::lock_guard lock(answers->m);
    for (const auto& r : answers->reads) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                fmt::format("fetch request {} is being read already: one body read at a time",
                            rid->get<std::uint32_t>()));
    }
  }
  // Nothing holds the blocking pool.
  auto ran = rt::spawn_with_result([] { return rt::run_blocking([] { return 7; }); });
  ASSERT_EQ(ran.wait_for(testing::scaled(std::chrono::seconds(2))), std::future_status::ready);
  EXPECT_EQ(ran.get(), 7);

  // The 600th answer is the read that waited. It comes only at the limit, which the elapsed time
  // checks.
  ASSERT_EQ(wait_reads(kReads, limit + testing::scaled(std::chrono::seconds(3))), kReads)
      << "the waiting read did not end at the limit";
  EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
  {
    std::lock_guard lock(answers->m);
    const auto& last = answers->reads.back();
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().message(),
              fmt::format("fetch request {} was given up: no body arrived within {} ms",
                          rid->get<std::uint32_t>(), limit.count()));
  }
  // Given up: its transfer ends and its id is gone.
  {
    // Giving the request up also ends the fetch_send that was waiting for its head, with an error.
    std::unique_lock lock(answers->m);
    answers->cv.wait_for(lock, testing::scaled(std::chrono::seconds(2)),
                         [&] { return answers->head.has_value(); });
    ASSERT_TRUE(answers->head.has_value());
    EXPECT_FALSE(answers->head->ok());
  }
  // The given-up id is removed, like a cancelled or finished one.
  auto after = call("fetch_read_body", Json{{"rid", *rid}});
  ASSERT_FALSE(after.ok());
  EXPECT_THAT(after.error().message(), HasSubstr("does not exist"));
}

}  // namespace
}  // namespace qxr
