#include "net/upload_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/https_server.h"

namespace qxr::net {

namespace {

TEST(SignedUploadDeadline, ReadsXGoogExpiresAndClampsIt) {
  struct Case {
    std::string link;
    std::uint64_t secs;
  };
  const std::string base = "https://storage.example/bucket/obj.mp4";
  const std::vector<Case> cases = {
      {base, 1800},
      {base + "?X-Goog-Algorithm=GOOG4&X-Goog-Expires=600&X-Goog-Signature=ab", 600},
      {base + "?X-Goog-Expires=600", 600},
      {base + "?X-Goog-Expires=59", 60},
      {base + "?X-Goog-Expires=0", 60},
      {base + "?X-Goog-Expires=86400", 14400},
      {base + "?X-Goog-Expires=14401", 14400},
      {base + "?X-Goog-Expires=14400", 14400},
      {base + "?X-Goog-Expires=60", 60},
      {base + "?X-Goog-Expires=+900", 900},
      {base + "?X-Goog-Expires=000900", 900},
      {base + "?X-Goog-Expires=-5", 1800},
      {base + "?X-Goog-Expires=", 1800},
      {base + "?X-Goog-Expires=+", 1800},
      {base + "?X-Goog-Expires=600s", 1800},
      {base + "?X-Goog-Expires= 600", 1800},
      {base + "?X-Goog-Expires=18446744073709551615", 14400},
      {base + "?X-Goog-Expires=18446744073709551616", 1800},  // 2^64
      {base + "?x-goog-expires=600", 1800},
      {base + "?X-GOOG-EXPIRES=600", 1800},
      // The first occurrence decides, even when it is invalid.
      {base + "?X-Goog-Expires=abc&X-Goog-Expires=600", 1800},
      {base + "?X-Goog-Expires=700&X-Goog-Expires=600", 700},
      // Only '?' and '&' separate: '#' and ';' stay inside a piece.
      {base + "?a=1#X-Goog-Expires=600", 1800},
      {base + "#frag&X-Goog-Expires=600", 600},
      {base + "?a=1;X-Goog-Expires=600", 1800},
      {"X-Goog-Expires=600", 600},  // the first piece counts too
      {"", 1800},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_upload_deadline_secs(c.link), c.secs) << c.link;
}

TEST(ErrorChainText, JoinsTheCausesNearestFirst) {
  Error deepest("connection refused");
  Error middle("tcp connect error", deepest);
  Error top("error sending request", middle);
  EXPECT_EQ(error_chain_text(top), "tcp connect error <- connection refused");
  EXPECT_EQ(error_chain_text(middle), "connection refused");
  EXPECT_EQ(error_chain_text(Error("alone")), "no further cause");
}

TEST(IsExpiredLinkError, FindsExpiredInAnyAsciiCapitalisation) {
  struct Case {
    std::string body;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"<Error><Code>ExpiredToken</Code></Error>", true},
      {"Request has EXPIRED", true},
      {"expired", true},
      {"eXpIrEd link", true},
      {"", false},
      {"Access denied", false},
      {"expire d", false},
      {"EXPİRED", false},  // only A to Z are folded
  };
  for (const auto& c : cases) EXPECT_EQ(is_expired_link_error(c.body), c.expired) << c.body;
}

TEST(IsTerminalStatus, EveryClientErrorButTimeoutTooEarlyAndTooMany) {
  for (std::uint16_t s : {400, 401, 403, 404, 409, 413, 422, 499})
    EXPECT_TRUE(is_terminal_status(s)) << s;
  for (std::uint16_t s : {0, 100, 200, 204, 301, 304, 399, 408, 425, 429, 500, 503, 599, 65535})
    EXPECT_FALSE(is_terminal_status(s)) << s;
}

TEST(BuildUploadClient, SetsOnlyTheConnectTimeout) {
  auto client = build_upload_client();
  ASSERT_TRUE(client) << client.error().message();
  const auto& timeouts = client->options().timeouts;
  EXPECT_EQ(timeouts.connect, std::chrono::milliseconds(30000));
  EXPECT_FALSE(timeouts.total);
  EXPECT_FALSE(timeouts.read);
  EXPECT_FALSE(client->options().extra_ca_file);
}

// The upload clients follow at most ten redirects, never from https down to
// http, and drop the bearer token on a hop to another origin.
TEST(BuildUploadClient, FollowsRedirectsSafely) {
  testing::HttpsServer server({.plain = true});
  auto& tls = server.server();
  tls.Get("/hop/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    res.status = 302;
    res.set_header("Location", n == 0 ? "/end" : "/hop/" + std::to_string(n - 1));
  });
  tls.Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", server.plain_url("/end"));
  });
  tls.Get("/to-localhost", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", server.localhost_url("/end"));
  });
  tls.Get("/end", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  server.plain_server().Get("/end", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  set_upload_client_hook([ca = server.ca_file()](http::ClientOptions& o) { o.extra_ca_file = ca; });
  struct Case {
    std::string path;
    std::string body;  // the answer, or the cause of the failure
  };
  const std::vector<Case> cases = {
      {"/hop/9", "Bearer t"},  // ten redirects
      {"/hop/10", "too many redirects"},
      {"/to-plain", "redirect from https to http refused"},
      {"/to-localhost", ""},  // another origin: no Authorization
  };
  for (auto build : {build_upload_client, build_default_client}) {
    auto client = build();
    ASSERT_TRUE(client) << client.error().message();
    for (const auto& c : cases) {
      auto r = client->send(
          {.method = "GET", .url = server.url(c.path), .headers = {{"Authorization", "Bearer t"}}});
      if (r) {
        EXPECT_EQ(r->body, c.body) << c.path;
      } else {
        ASSERT_NE(r.error().cause(), nullptr) << c.path;
        EXPECT_EQ(r.error().cause()->message(), c.body) << c.path;
      }
    }
  }
  set_upload_client_hook(nullptr);
}

TEST(QuotedReplyText, KeepsAtMost500CharactersCutBetweenThem) {
  struct Case {
    std::string body;
    std::string quoted;
  };
  const std::string e500(500, 'e');
  std::string umlauts;  // 600 two-byte characters
  for (int i = 0; i < 600; ++i) umlauts += "ë";
  std::string three;  // "€" is three bytes
  for (int i = 0; i < 700; ++i) three += "€";
  const std::vector<Case> cases = {
      {"", ""},
      {"short", "short"},
      {e500, e500},
      {e500 + "tail", e500},
      {umlauts, umlauts.substr(0, 1000)},
      {three, three.substr(0, 1500)},
      {std::string(499, 'a') + "\xff\xfe" + "zz", std::string(499, 'a') + "\xEF\xBF\xBD"},
      {std::string(499, 'a') + "€", std::string(499, 'a') + "€"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_reply_text(c.body), c.quoted) << c.body.size();
}

}  // namespace
}  // namespace qxr::net
