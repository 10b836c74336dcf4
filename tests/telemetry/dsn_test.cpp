#include "telemetry/dsn.h"

#include <gtest/gtest.h>

namespace qxr::report {
namespace {

TEST(Dsn, ParsesEndpointAndAuthentication) {
  struct Case {
    const char* dsn;
    const char* envelope;
    const char* auth;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc"},
      {"http://abc:s3cret@127.0.0.1:8443/base/path/7",
       "http://127.0.0.1:8443/base/path/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc, sentry_secret=s3cret"},
      {"https://k@[::1]:9000/5/", "https://[::1]:9000/api/5/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k"},
  };
  for (const auto& c : cases) {
    auto dsn = Dsn::parse(c.dsn);
    ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error().message();
    EXPECT_EQ(dsn->envelope_url(), c.envelope);
    EXPECT_EQ(dsn->auth_header("c/1"), c.auth);
  }
}

TEST(Dsn, RejectsMalformed) {
  for (const char* text :
       {"not a dsn", "ftp://k@host/1", "https://host/1", "https://@host/1", "https://k@/1",
        "https://k@host", "https://k@host/", "https://k@host:0/1", "https://k@host:99999/1",
        "https://k@host:x/1", "https://k@ho st/1", "https://k@host/1?x=1"}) {
    EXPECT_FALSE(Dsn::parse(text)) << text;
  }
}

}  // namespace
}  // namespace qxr::report
