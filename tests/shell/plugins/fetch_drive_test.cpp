// The HTTP plug-in behind the page's grant, called through qxr-drive: hosts
// inside and outside the fetch scope, and a redirect out of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fixtures/drive.h"
#include "fixtures/https_server.h"

namespace qxr::testing {
namespace {

using ::testing::HasSubstr;

class FetchThroughGrant : public ::testing::Test {
 protected:
  // Options{.plain = true} gives the fixture a plain HTTP server beside the TLS one; the rows
  // below need both, since plain loopback URLs pass the scope and the TLS ones are refused.
  FetchThroughGrant() : server_(HttpsServer::Options{.plain = true}) {
    // Both servers get the same handlers, so rows differ only in scheme, host and port, never in
    // what the path does.
    for (auto* s : {&server_.server(), &server_.plain_server()}) {
      // Only /echo counts, so a redirect that is refused before its hop leaves `requests_`
      // unchanged.
      s->Get("/echo", [this](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        res.set_content("hello", "text/plain");
      });
      // Sends the client wherever the `to` query parameter says, so one in-scope URL can lead to
      // any target.
      s->Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", req.get_param_value("to"));
      });
    }
  }
  std::string plain_localhost(std::string_view path) {
    return "http://localhost" +
           server_.plain_url(path).substr(std::string("http://127.0.0.1").size());
  }

  // fetch then, when it gave a request id, fetch_send: both replies' texts
  // ("" for a success) and the response status.
  struct Outcome {
    std::string fetch_error;
    std::string send_error;
    int status = 0;
  };
  // Call ids count up from 1 on each drive process, and each wait is for as many replies as ids
  // sent so far. After a successful send, the body is cancelled so the request does not stay open
  // for the next row.
  Outcome fetch(DriveProcess& drive, const std::string& url) {
    auto ask = [&](const std::string& key, const Json& args) {
      Json id(next_id_++);
      drive.send(call_line(key, args, id));
      // After the third call `next_id_` is 4, so this waits for 3 replies in all.
      drive.wait_replies(static_cast<std::size_t>(next_id_ - 1));
      const DriveReply* r = drive.so_far().reply(id);
      return r != nullptr ? *r : DriveReply{id, Json{{"err", "no reply"}}};
    };
    Outcome out;
    DriveReply r = ask("plugin:http|fetch", Json{{"url", url}});
    if (!r.ok()) {
      out.fetch_error = r.err();
      return out;
    }
    DriveReply s = ask("plugin:http|fetch_send", Json{{"rid", r.value()}});
    if (!s.ok()) {
      out.send_error = s.err();
      return out;
    }
    out.status = s.value()["status"].get<int>();
    ask("plugin:http|fetch_cancel_body", Json{{"rid", r.value()}});
    return out;
  }

  int next_id_ = 1;
  // Atomic because the handlers run on the servers' threads while the test reads it.
  std::atomic<int> requests_{0};
  HttpsServer server_;
};

TEST_F(FetchThroughGrant, HostsInsideAndOutsideTheScopeAndARedirectOutOfIt) {
  // The redirect endpoint is itself in scope, so only its Location target decides the outcome.
  auto via = [&](const std::string& to) {
    return server_.plain_url("/redirect?to=") + httplib::detail::encode_query_param(to);
  };
  struct Row {
    std::string url;
    std::string fetch_error;  // substring; empty: allowed
    std::string send_error;   // substring; empty: answered 200
    int requests;             // requests that reached /echo
  };
  const Row rows[] = {
      {server_.plain_url("/echo"), "", "", 1},
      {plain_localhost("/echo"), "", "", 1},
      {via(plain_localhost("/echo")), "", "", 1},
      {server_.url("/echo"), "URL not allowed by the HTTP scope", "", 0},
      {"http://127.0.0.2:9/echo", "URL not allowed by the HTTP scope", "", 0},
      {"https://example.invalid/", "URL not allowed by the HTTP scope", "", 0},
      {via(server_.url("/echo")), "", "redirect to a URL not allowed by the HTTP scope", 0},
  };
  DriveProcess drive;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    int before = requests_;
    Outcome o = fetch(drive, row.url);
    if (row.fetch_error.empty()) {
      EXPECT_EQ(o.fetch_error, "");
    } else {
      EXPECT_THAT(o.fetch_error, HasSubstr(row.fetch_error));
    }
    // When fetch was refused, `fetch` returned early and never sent, so only the fetch error is
    // checked.
    if (row.fetch_error.empty() && row.send_error.empty()) {
      EXPECT_EQ(o.send_error, "");
      EXPECT_EQ(o.status, 200);
    } else if (!row.send_error.empty()) {
      EXPECT_THAT(o.send_error, HasSubstr(row.send_error));
    }
    // Counted per row as a difference, so earlier rows do not affect later ones.
    EXPECT_EQ(requests_ - before, row.requests);
  }
}

// A drive for another window or another origin is refused by the ACL before any URL is looked at,
// so neither run reaches the server.
TEST_F(FetchThroughGrant, OtherWindowsAndOriginsAreRefusedByTheGrant) {
  for (const auto& args : {std::vector<std::string>{"--window", "settings"},
                           std::vector<std::string>{"--origin", "https://evil.example/"}}) {
    SCOPED_TRACE(args[0]);
    DriveOptions options;
    options.args = args;
    DriveProcess drive(options);
    // A new drive process answers from id 1 again, and `fetch` waits for reply counts that assume
    // this.
    next_id_ = 1;
    Outcome o = fetch(drive, server_.plain_url("/echo"));
    EXPECT_EQ(o.fetch_error, "Command plugin:http|fetch not allowed by ACL");
  }
  EXPECT_EQ(requests_, 0);
}

}  // namespace
}  // namespace qxr::testing
