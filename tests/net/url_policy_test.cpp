// The service URL allow-list, with hosts built from the build's own host
// settings so the tables hold for any configured domain.
#include "net/url_policy.h"

#include <gtest/gtest.h>

#include "fixtures/https_server.h"

#include <string>
#include <vector>

namespace qxr::net {

namespace {

const std::string D(service_domain());
const std::string S(object_storage_host());

std::string outcome(const Status& s) {
  return s ? "ok" : s.error().message();
}

struct Case {
  std::string url;
  std::string expected;  // "ok" or the error text
};

TEST(CheckApiUrl, AcceptsOnlyHttpsHostsOnTheServiceDomain) {
  const std::vector<Case> cases = {
      {"https://" + D, "ok"},
      {"https://" + D + "/", "ok"},
      {"https://api." + D + ":8443/v1/upload?x=1#f", "ok"},
      {"https://a.b.c." + D + "/deep/path", "ok"},
      {"https://user:secret@api." + D + "/", "ok"},
      {"HTTPS://API." + D + "/", "ok"},  // the parser lower-cases scheme and host
      {"  https://api." + D + "/  ", "ok"},
      {"https://x" + D + "/", "API URL host is not on the allowlist"},
      {"https://" + D + ".example.com/", "API URL host is not on the allowlist"},
      {"https://api." + D + "./", "API URL host is not on the allowlist"},
      {"https://" + S + "/bucket", "API URL host is not on the allowlist"},
      {"https://sub." + S + "/bucket", "API URL host is not on the allowlist"},
      {"https://127.0.0.1/", "API URL host is not on the allowlist"},
      {"https://[::1]/", "API URL host is not on the allowlist"},
      {"http://api." + D + "/", "API URL must use https"},
      {"wss://api." + D + "/", "API URL must use https"},
      {"ftp://" + D + "/", "API URL must use https"},
      {"data:text/plain,hello", "API URL has no host"},
      {"mailto:someone@" + D, "API URL has no host"},
      {"file:///etc/passwd", "API URL has no host"},  // an empty host is none
      {"file://" + D + "/x", "API URL must use https"},
      {"", "Invalid API URL"},
      {"not a url", "Invalid API URL"},
      {"https://", "Invalid API URL"},
      {"https://exa mple." + D + "/", "Invalid API URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_api_url(c.url)), c.expected) << c.url;
}

TEST(CheckMediaUrl, AcceptsTheServiceDomainAndExactlyTheStorageHost) {
  const std::vector<Case> cases = {
      {"https://" + S + "/bucket/object.mp4?X-Goog-Expires=600", "ok"},
      {"https://cdn." + D + "/a.mp4", "ok"},
      {"https://" + D + ":444/a", "ok"},
      {"https://sub." + S + "/bucket", "Media URL host is not on the allowlist"},
      {"https://" + S + "./bucket", "Media URL host is not on the allowlist"},
      {"http://" + S + "/bucket", "Media URL host is not on the allowlist"},
      {"http://cdn." + D + "/a.mp4", "Media URL host is not on the allowlist"},
      {"data:video/mp4;base64,AAAA", "Media URL host is not on the allowlist"},
      {"file:///etc/passwd", "Media URL host is not on the allowlist"},
      {"https://example.com/" + D, "Media URL host is not on the allowlist"},
      {"", "Invalid media URL"},
      {"::", "Invalid media URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_media_url(c.url)), c.expected) << c.url;
}

url::Url parsed(const std::string& text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

TEST(AllowlistRedirectPolicy, AllowsFourRedirectsBetweenAllowedHostsAndStopsTheFifth) {
  const url::Url allowed = parsed("https://" + S + "/next");
  std::vector<url::Url> chain;
  for (std::size_t requested = 1; requested <= 6; ++requested) {
    chain.push_back(parsed("https://cdn." + D + "/hop" + std::to_string(requested)));
    http::RedirectStep step{allowed, chain, 302};
    EXPECT_EQ(outcome(allowlist_redirect_policy(step)), requested < 5 ? "ok" : "too many redirects")
        << requested << " requests made";
  }
}

TEST(AllowlistRedirectPolicy, StopsAtATargetOffTheList) {
  const std::vector<url::Url> chain = {parsed("https://" + S + "/start")};
  const std::vector<Case> cases = {
      {"https://api." + D + "/x", "ok"},
      {"http://api." + D + "/x", "redirected to a host that is not on the allowlist"},
      {"https://sub." + S + "/x", "redirected to a host that is not on the allowlist"},
      {"https://127.0.0.1/x", "redirected to a host that is not on the allowlist"},
  };
  for (const auto& c : cases) {
    const url::Url target = parsed(c.url);
    EXPECT_EQ(outcome(allowlist_redirect_policy(http::RedirectStep{target, chain, 301})),
              c.expected)
        << c.url;
  }
  // The chain's length is judged before the host, but a target that is no
  // web URL is off the list whatever the length.
  const std::vector<url::Url> long_chain(5, chain[0]);
  const std::string off = "redirected to a host that is not on the allowlist";
  struct LengthCase {
    std::string url;
    std::string after_one;   // after the first request
    std::string after_five;  // after the fifth
  };
  const std::vector<LengthCase> length_cases = {
      {"http://example.com/", off, "too many redirects"},
      {"https://api." + D + "/x", "ok", "too many redirects"},
      {"ftp://" + S + "/x", off, off},
      {"file:///etc/passwd", off, off},
      {"data:text/plain,x", off, off},
      {"wss://api." + D + "/x", off, off},
  };
  for (const auto& c : length_cases) {
    const url::Url target = parsed(c.url);
    EXPECT_EQ(outcome(allowlist_redirect_policy(http::RedirectStep{target, chain, 302})),
              c.after_one)
        << c.url;
    EXPECT_EQ(outcome(allowlist_redirect_policy(http::RedirectStep{target, long_chain, 302})),
              c.after_five)
        << c.url;
  }
}

// Through the real client: every refused target fails the download with the
// policy's own text, not the client's.
TEST(AllowlistRedirectPolicy, TheClientAsksItForEveryTarget) {
  testing::HttpsServer server;
  server.server().Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("to"));
  });
  auto client = http::Client::create(
      {.redirects = allowlist_redirect_policy, .extra_ca_file = server.ca_file()});
  ASSERT_TRUE(client) << client.error().message();
  const std::vector<std::string> targets = {"ftp://" + S + "/x", "file:///etc/passwd",
                                            "data:text/plain,x", "http://" + S + "/x",
                                            "https://sub." + S + "/x"};
  for (const auto& to : targets) {
    auto r = client->send(
        {.url = server.url("/redirect?to=" + httplib::detail::encode_query_param(to))});
    ASSERT_FALSE(r) << to;
    EXPECT_EQ(r.error().chain().back(), "redirected to a host that is not on the allowlist") << to;
  }
}

TEST(IsAllowedUrl, NeedsAHost) {
  EXPECT_FALSE(is_allowed_url(parsed("data:text/plain,x")));
  EXPECT_TRUE(is_allowed_url(parsed("https://" + S)));
}

}  // namespace
}  // namespace qxr::net
