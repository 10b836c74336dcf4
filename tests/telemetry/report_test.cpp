// Reports sent by a real process to a local HTTPS receiver: the envelope,
// its authentication, the scrubbing filter, and the report of a crash.
#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "fixtures/report_receiver.h"
#include "probe_runner.h"

namespace qxr::testing {
namespace {

struct Envelope {
  Json header;
  Json item;
  Json payload;
  std::string auth;
};

// Receives envelopes for project 42.
class Receiver : public ReportReceiver {
 public:
  using ReportReceiver::ReportReceiver;
  // Every envelope received so far, each checked to be three JSON lines.
  std::vector<Envelope> envelopes() {
    std::vector<Envelope> out;
    for (const auto& [body, auth] : received()) {
      std::istringstream in(body);
      std::string lines[3];
      for (auto& line : lines) std::getline(in, line);
      std::string rest;
      EXPECT_FALSE(std::getline(in, rest) && !rest.empty()) << body;
      Envelope e;
      for (int i = 0; i < 3; ++i) {
        auto parsed = json::parse(lines[i]);
        EXPECT_TRUE(parsed) << "line " << i << ": " << lines[i];
        if (!parsed) return {};
        (i == 0 ? e.header : i == 1 ? e.item : e.payload) = *parsed;
      }
      e.auth = auth;
      out.push_back(std::move(e));
    }
    return out;
  }
};

TEST(Reports, ErrorEventIsSentScrubbedAndTagged) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  for (const Case& c : {Case{std::nullopt, "production"}, Case{"staging", "staging"}}) {
    Receiver receiver;
    TempDir data;
    auto r = run_probe("report", {{"SENTRY_DSN", receiver.dsn()},
                                  {"SENTRY_ENV", c.env},
                                  {"QXR_TEST_REPORT_CA", receiver.ca()},
                                  {"XDG_DATA_HOME", data.path().string()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto envelopes = receiver.envelopes();
    ASSERT_EQ(envelopes.size(), 1u);
    const Envelope& e = envelopes[0];
    EXPECT_EQ(e.auth.rfind("Sentry sentry_version=7, sentry_client=", 0), 0u) << e.auth;
    EXPECT_NE(e.auth.find(", sentry_key=pubkey"), std::string::npos) << e.auth;
    EXPECT_EQ(e.item["type"], "event");
    EXPECT_EQ(e.header["event_id"], e.payload["event_id"]);

    const Json& p = e.payload;
    EXPECT_EQ(p["release"], "QuorvellaAI@2.4.1");
    EXPECT_EQ(p["environment"], c.expected);
    EXPECT_EQ(p["level"], "error");
    EXPECT_EQ(p["logger"], "app_lib::video::recording_sink");
    EXPECT_EQ(p["tags"], (Json{{"source", "backend"}}));
    // The message was a recording path and a field a bearer token.
    EXPECT_EQ(p["message"], "[scrubbed]");
    EXPECT_EQ(p["extra"], (Json{{"authorization", "[scrubbed]"}, {"status", 500}}));
    // Information and warnings that passed the filter came before, as
    // breadcrumbs; the debug line did not pass.
    const Json& crumbs = p["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 2u) << p.dump();
    EXPECT_EQ(crumbs[0]["message"], "session restored");
    EXPECT_EQ(crumbs[0]["level"], "info");
    EXPECT_EQ(crumbs[0]["data"], (Json{{"expires_in", 3600}}));
    EXPECT_EQ(crumbs[1]["message"], "summary slow");
    EXPECT_EQ(crumbs[1]["level"], "warning");
    // The stack trace of the reporting thread.
    const Json& frames = p["threads"]["values"][0]["stacktrace"]["frames"];
    EXPECT_GT(frames.size(), 2u);
  }
}

TEST(Reports, CrashIsReportedBeforeTheProcessEnds) {
  struct Case {
    const char* mode;
    int signal;
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {"panic", SIGABRT, "panic", "forced crash for the test"},
      {"throw", SIGABRT, "std::runtime_error", "thrown on a worker"},
      {"segv", SIGSEGV, "SIGSEGV", "fatal signal SIGSEGV: invalid memory reference"},
  };
  for (const auto& c : cases) {
    if (crash_held_back_by_sanitizer(c.mode)) continue;
    Receiver receiver;
    TempDir data;
    auto r = run_probe(c.mode, {{"SENTRY_DSN", receiver.dsn()},
                                {"QXR_TEST_REPORT_CA", receiver.ca()},
                                {"XDG_DATA_HOME", data.path().string()}});
    EXPECT_EQ(r.signal, c.signal) << c.mode << "\n" << r.err;
    EXPECT_NE(r.err.find("PANIC CAUGHT: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("\nMessage: ") + c.message + "\n"), std::string::npos)
        << r.err;
    // The crash handler waited for the transport before the process ended.
    auto envelopes = receiver.envelopes();
    ASSERT_EQ(envelopes.size(), 1u) << c.mode;
    const Json& p = envelopes[0].payload;
    // The report of a signal is prepared before the crash: a send time
    // written then would be stale and make the receiver shift its times.
    if (c.signal == SIGSEGV) {
      EXPECT_FALSE(envelopes[0].header.contains("sent_at")) << c.mode;
    }
    EXPECT_EQ(p["level"], "fatal");
    EXPECT_EQ(p["release"], "QuorvellaAI@2.4.1");
    EXPECT_EQ(p["environment"], "production");
    EXPECT_EQ(p["tags"], (Json{{"source", "backend"}}));
    EXPECT_EQ(p["message"], c.message);
    const Json& exception = p["exception"]["values"][0];
    EXPECT_EQ(exception["type"], c.type);
    EXPECT_EQ(exception["value"], c.message);
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_GT(exception["stacktrace"]["frames"].size(), 2u) << p.dump();
  }
}

TEST(Reports, KeepTheNewestHundredBreadcrumbs) {
  Receiver receiver;
  auto r =
      run_probe("crumbs", {{"SENTRY_DSN", receiver.dsn()}, {"QXR_TEST_REPORT_CA", receiver.ca()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto envelopes = receiver.envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  const Json& crumbs = envelopes[0].payload["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "warning 50");
  EXPECT_EQ(crumbs.back()["message"], "warning 149");
  EXPECT_EQ(envelopes[0].payload["message"], "after warnings");
}

TEST(Reports, NothingIsSentWithoutDsn) {
  Receiver receiver;
  TempDir data;
  auto with = run_probe("threads",
                        {{"SENTRY_DSN", receiver.dsn()}, {"XDG_DATA_HOME", data.path().string()}});
  EXPECT_NE(with.out.find("thread: report-sender\n"), std::string::npos) << with.out;
  EXPECT_NE(with.out.find("thread: log-writer\n"), std::string::npos) << with.out;
  auto without =
      run_probe("threads", {{"SENTRY_DSN", ""}, {"XDG_DATA_HOME", data.path().string()}});
  EXPECT_EQ(without.out.find("thread: report-sender\n"), std::string::npos) << without.out;

  auto r =
      run_probe("report", {{"SENTRY_DSN", std::nullopt}, {"QXR_TEST_REPORT_CA", receiver.ca()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(receiver.envelopes().empty());
}

// A receiver whose answer says it is 4 GiB long and never stops coming: the
// transport reads a few KiB of it, so the process grows no more than with a
// receiver that answers "{}".
TEST(Reports, AnEndlessReplyIsReadOnlyInPart) {
  auto peak_kib = [](Receiver& receiver) {
    TempDir data;
    auto r = run_probe("report", {{"SENTRY_DSN", receiver.dsn()},
                                  {"QXR_TEST_REPORT_CA", receiver.ca()},
                                  {"XDG_DATA_HOME", data.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(receiver.envelopes().size(), 1u);
    return r.peak_rss_kib;
  };
  Receiver plain;
  Receiver endless(std::uint64_t{4} << 30);
  const long baseline = peak_kib(plain);
  const long with_endless_reply = peak_kib(endless);
  EXPECT_LT(with_endless_reply, baseline + 32 * 1024)
      << "peak " << with_endless_reply << " KiB against " << baseline << " KiB";
}

}  // namespace
}  // namespace qxr::testing
