// The five session commands through the headless driver, with the real
// Secret Service of scripts/test and a private home folder per test (the
// legacy file and any log files land there); and a refresh refused during
// an upload, against the fake back end, with a receiver of error reports.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "auth/drive_in_order.h"
#include "auth/persisted_auth.h"
#include "fixtures/drive.h"
#include "fixtures/fake_backend.h"
#include "fixtures/https_server.h"
#include "fixtures/report_receiver.h"
#include "fixtures/temp_dir.h"
#include "platform/secret_store.h"
#include "services/upload_journal.h"

namespace qxr::auth {
namespace {

namespace fs = std::filesystem;
using testing::call_line;
using testing::DriveResult;

// Tests compare whole objects, so a reply with any extra or missing header fails the comparison.
Json headers_for(const std::string& token) {
  return Json{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

// Gives nullopt when no record is stored. The sign-out tests rely on this to tell that the record
// was removed, not just emptied.
std::optional<std::string> stored_blob() {
  return platform::secret_store().read(kCredentialName, kCredentialName);
}

// Each test starts and ends with an empty credential store. Every driver run shares one private
// home folder, so on-disk state such as the legacy file, log files and the set-aside note carries
// from one run to the next within a test.
class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through scripts/test";
    // Without this, a record left by an earlier test would be restored when the driver starts and
    // would change every first reply.
    clear_persisted_auth();
  }
  void TearDown() override {
    clear_persisted_auth();
    // Runs after the store is cleared. It scans the output of every run of the test and every file
    // still in the home folder for each tracked token.
    for (const auto& token : tokens_) expect_nowhere_but_replies(token);
  }

  // Runs the driver with this test's private home folder, one call at a
  // time.
  DriveResult drive(const std::vector<std::string>& lines,
                    std::map<std::string, std::string> extra_env = {},
                    const std::string& until_event = "") {
    testing::DriveOptions options;
    // Every run of one test points at the same home, which is how a later run sees what an earlier
    // one stored or wrote.
    options.env = {{"HOME", home().string()},
                   {"XDG_DATA_HOME", (home() / ".local/share").string()},
                   {"XDG_CONFIG_HOME", (home() / ".config").string()},
                   // Every event reaches the log file, which must hold no token.
                   {"QXR_LOG", "trace"},
                   {"NO_COLOR", "1"}};
    // Keys given by a test replace the defaults of the same name or add new ones, as the
    // unreachable bus address does below.
    for (auto& [k, v] : extra_env) options.env[k] = v;
    // Lines are sent one at a time, and with a non-empty until_event the run also waits for that
    // event. Each run must end by itself with exit code 0. These are EXPECTs, so the test goes on
    // to inspect the result anyway.
    auto result = testing::drive_in_order(lines, options, until_event);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Kept only so that TearDown can scan this run's standard output and standard error for
    // tracked tokens.
    runs_.push_back(result);
    return result;
  }
  // Tokens that must never show outside the command replies.
  void track(std::string token) { tokens_.push_back(std::move(token)); }

  fs::path home() const { return dir_.path() / "home"; }
  // Everything in the driver's log folder.
  std::string log_files() const {
    std::string all;
    std::error_code ec;
    // Files are appended in directory order. A missing log folder sets ec and yields an empty
    // string instead of throwing.
    for (const auto& entry : fs::directory_iterator(home() / ".local/share/QuorvellaAI/logs", ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  fs::path legacy_file() const { return home() / ".local/share/QuorvellaAI/auth_tokens.json"; }

 private:
  // Not in the driver's diagnostics, its standard error, nor any file of
  // its home folder (the log files among them).
  void expect_nowhere_but_replies(const std::string& token) {
    for (const auto& run : runs_) {
      EXPECT_EQ(run.err.find(token), std::string::npos) << "standard error: " << run.err;
      std::string diagnostics;
      std::size_t start = 0;
      // Splits standard output at newlines. The last line is taken up to the end even without a
      // trailing newline.
      while (start < run.out.size()) {
        std::size_t end = run.out.find('\n', start);
        if (end == std::string::npos) end = run.out.size();
        std::string line = run.out.substr(start, end - start);
        auto parsed = json::parse(line);
        // Replies and events are exempt because they carry tokens by design, for example the
        // Authorization header. Any other line, including non-JSON text, counts as diagnostics
        // that must not contain the token.
        bool protocol =
            parsed && parsed->is_object() &&
            (parsed->contains("ok") || parsed->contains("err") || parsed->contains("event"));
        if (!protocol) diagnostics += line + "\n";
        start = end + 1;
      }
      EXPECT_EQ(diagnostics.find(token), std::string::npos) << diagnostics;
    }
    std::error_code ec;
    // Every regular file under home is read whole, including the log files, the legacy file and
    // any note the driver leaves there. Entries that raise an error are skipped.
    for (auto it = fs::recursive_directory_iterator(home(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(token), std::string::npos) << it->path();
    }
  }

  testing::TempDir dir_;
  // One result per drive call, in order, for the token scan in TearDown.
  std::vector<DriveResult> runs_;
  // Filled by track(). The values are substrings searched for, not whole lines.
  std::vector<std::string> tokens_;
};

// First run: the store is empty, so reply 1 is null; the hand-over then stores the session. Second
// run: a new process, so the headers can come only from the store.
TEST_F(SessionCommands, HandOverSurvivesARestartWithoutItsExpiry) {
  track("access-survives-1");
  track("refresh-survives-1");
  auto first = drive({
      call_line("get_auth_headers", {}, 1),
      call_line("update_auth_tokens",
                {{"accessToken", "access-survives-1"},
                 {"refreshToken", "refresh-survives-1"},
                 {"authApiBaseUrl", "https://auth.example.test/"},
                 {"expiresAt", 1900000000}},
                2),
  });
  ASSERT_EQ(first.replies.size(), 2u) << first.out;
  EXPECT_EQ(first.reply(1)->value(), Json()) << "nothing stored yet";
  EXPECT_EQ(first.reply(2)->value(), Json());

  auto second = drive({
      call_line("get_auth_headers", {}, 1),
      call_line("get_access_token_expiry", {}, 2),
  });
  ASSERT_EQ(second.replies.size(), 2u) << second.out;
  EXPECT_EQ(second.reply(1)->value(), headers_for("access-survives-1"));
  // The expiry given in the first run is not part of the stored record, as the stored form checked
  // further down also shows.
  EXPECT_EQ(second.reply(2)->value(), Json()) << "a restored session has no expiry";
}

// A signed token with a few claims, as an identity provider issues it:
// base64url header, claims and signature, `bytes` long in all.
std::string signed_token(std::size_t bytes, char account) {
  // The 64-character base64url alphabet. Indexing with a modulo of its size always lands inside
  // it.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A fixed header segment and a dot come first. The account letter then starts the claims
  // segment.
  std::string token = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.";
  token += account;
  // Filler characters are appended until the length reaches bytes. Example for account 'b' (98) at
  // i = 0: (0 + 98) % 64 = 34, which is 'i'. When the length equals bytes - 343, a dot is appended
  // instead, so 342 characters follow the second dot.
  for (std::size_t i = 0; token.size() < bytes; ++i)
    token += token.size() == bytes - 343 ? '.' : kAlphabet[(i * 7 + account) % kAlphabet.size()];
  // The loop already stops at exactly bytes, so this only matters when the fixed prefix is longer
  // than bytes.
  return token.substr(0, bytes);
}

// Account A signs in, then account B on the same machine with a long access
// token: B's session is the one the next start restores. Past the store's
// bound B's record cannot be stored: A's record is removed, the line says
// so, and nobody is signed in at the next start.
TEST_F(SessionCommands, AnotherAccountsLongTokenIsTheSessionRestored) {
  struct Case {
    std::size_t bytes;
    bool stored;
  };
  const std::vector<Case> cases = {
      {2560, true}, {2561, true}, {3000, true}, {20000, true}, {kMaxCredentialBytes, false}};
  const std::string account_a = "account-a-access-11";
  track(account_a);
  // The cases share one home and store. Each iteration signs A in again, replacing whatever the
  // previous case left, so B always signs in over A's stored record.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    const std::string token_b = signed_token(c.bytes, 'b');
    ASSERT_EQ(token_b.size(), c.bytes);
    auto a = drive({call_line("update_auth_tokens",
                              {{"accessToken", account_a},
                               {"refreshToken", "account-a-refresh-11"},
                               {"authApiBaseUrl", "https://auth.example.test"}},
                              1)});
    ASSERT_EQ(a.reply(1)->value(), Json()) << a.err;
    const Json session_b = {{"accessToken", token_b},
                            {"refreshToken", "account-b-refresh-11"},
                            {"authApiBaseUrl", "https://auth.example.test"}};
    auto b = drive(
        {call_line("update_auth_tokens", session_b, 1), call_line("get_auth_headers", {}, 2)});
    ASSERT_EQ(b.replies.size(), 2u) << b.out << b.err;
    // Whether the store accepts B's record or not, the running driver keeps serving B's token.
    EXPECT_EQ(b.reply(2)->value(), headers_for(token_b)) << "held in memory either way";
    // The size is computed with the same serializer the driver stores with, so the expected line
    // carries the exact byte count the driver prints.
    const std::size_t record =
        persisted_auth_json({token_b, "account-b-refresh-11", "https://auth.example.test"})->size();
    if (c.stored) {
      EXPECT_EQ(b.err.find("token persistence failed"), std::string::npos) << b.err;
    } else {
      EXPECT_NE(b.err.find(fmt::format(
                    "[auth] token persistence failed (session kept in-memory): Auth blob too large "
                    "for the Secret Service ({} > 65536 bytes); the earlier stored session was "
                    "removed: no session is restored at the next start\n",
                    record)),
                std::string::npos)
          << b.err;
    }
    // A fresh process. When B's record was refused, A's record must also be gone, or A would be
    // restored here.
    auto restart = drive({call_line("get_auth_headers", {}, 1)});
    ASSERT_EQ(restart.replies.size(), 1u) << restart.out;
    EXPECT_EQ(restart.reply(1)->value(), c.stored ? headers_for(token_b) : Json())
        << "account A is never restored";
  }
}

// An update without expiresAt resets the expiry to null rather than keeping 1900000000 from call
// 1.
TEST_F(SessionCommands, ExpiryIsWhatThePageGave) {
  auto r = drive({
      call_line("update_auth_tokens", {{"accessToken", "a"}, {"expiresAt", 1900000000}}, 1),
      call_line("get_access_token_expiry", {}, 2),
      call_line("update_auth_tokens", {{"accessToken", "a"}}, 3),
      call_line("get_access_token_expiry", {}, 4),
  });
  ASSERT_EQ(r.replies.size(), 4u) << r.out;
  EXPECT_EQ(r.reply(2)->value(), Json(1900000000));
  EXPECT_EQ(r.reply(4)->value(), Json());
}

// The second update carries only an access token. The refresh token and URL from call 1 must not
// survive it.
TEST_F(SessionCommands, UpdateReplacesTheWholeSessionAndStoresNullsForAbsentValues) {
  track("only-access-2");
  auto r = drive({
      call_line("update_auth_tokens",
                {{"accessToken", "before"}, {"refreshToken", "r"}, {"expiresAt", 5}}, 1),
      call_line("update_auth_tokens", {{"accessToken", "only-access-2"}}, 2),
      call_line("get_access_token_expiry", {}, 3),
      call_line("refresh_auth_and_get_headers", {}, 4),
      call_line("get_auth_headers", {}, 5),
  });
  ASSERT_EQ(r.replies.size(), 5u) << r.out;
  EXPECT_EQ(r.reply(3)->value(), Json());
  // Both the URL and the refresh token are absent, and the error names the URL. This shows the URL
  // is checked first, and no exchange is attempted.
  EXPECT_EQ(r.reply(4)->err(), "No auth API URL");
  EXPECT_EQ(r.reply(5)->value(), headers_for("only-access-2")) << "the failed refresh kept it";
  // Absent values are written as explicit nulls under snake_case keys, and no expiry field is
  // written.
  EXPECT_EQ(stored_blob(),
            R"({"access_token":"only-access-2","refresh_token":null,"auth_api_base_url":null})");
  // A refresh refused before any exchange emits no session-expired event.
  EXPECT_TRUE(r.events.empty());

  // Restored at the next start with its refresh token and URL still absent.
  auto next = drive({
      call_line("get_auth_headers", {}, 1),
      call_line("get_access_token_expiry", {}, 2),
      call_line("update_auth_tokens", {{"accessToken", "only-access-2"}, {"authApiBaseUrl", "u"}},
                3),
      call_line("refresh_auth_and_get_headers", {}, 4),
  });
  ASSERT_EQ(next.replies.size(), 4u) << next.out;
  EXPECT_EQ(next.reply(1)->value(), headers_for("only-access-2"));
  EXPECT_EQ(next.reply(2)->value(), Json());
  // The URL is set now, so the same failed refresh reaches the next check and reports the refresh
  // token instead.
  EXPECT_EQ(next.reply(4)->err(), "No refresh token");
}

TEST_F(SessionCommands, UpdateWithoutArgumentsEmptiesTheSessionButNotTheStore) {
  // Seeds the store directly, with no refresh token and no URL, before the driver starts.
  ASSERT_TRUE(save_persisted_auth("kept-3", std::nullopt, std::nullopt));
  track("kept-3");
  auto r = drive({
      call_line("get_auth_headers", {}, 1),
      call_line("update_auth_tokens", {}, 2),
      call_line("get_auth_headers", {}, 3),
      call_line("update_auth_tokens",
                {{"accessToken", nullptr}, {"refreshToken", nullptr}, {"expiresAt", nullptr}}, 4),
  });
  ASSERT_EQ(r.replies.size(), 4u) << r.out;
  EXPECT_EQ(r.reply(1)->value(), headers_for("kept-3"));
  EXPECT_EQ(r.reply(3)->value(), Json());
  EXPECT_EQ(r.reply(4)->value(), Json());
  // Emptying the session in memory, whether with no arguments or with explicit nulls, writes
  // nothing to the store.
  EXPECT_EQ(load_persisted_auth()->access_token, "kept-3");
}

TEST_F(SessionCommands, ClearSignsOutHereAndAtTheNextStart) {
  ASSERT_TRUE(save_persisted_auth("cleared-4", "r", std::nullopt));
  // A legacy file is planted beside the stored record so that clearing has to remove both.
  fs::create_directories(legacy_file().parent_path());
  std::ofstream(legacy_file()) << R"({"access_token":"legacy-4"})";
  auto r = drive({
      call_line("get_auth_headers", {}, 1),
      call_line("clear_auth_tokens", {}, 2),
      call_line("get_auth_headers", {}, 3),
      call_line("get_access_token_expiry", {}, 4),
  });
  ASSERT_EQ(r.replies.size(), 4u) << r.out;
  EXPECT_EQ(r.reply(1)->value(), headers_for("cleared-4"));
  EXPECT_EQ(r.reply(2)->value(), Json());
  EXPECT_EQ(r.reply(3)->value(), Json());
  EXPECT_EQ(r.reply(4)->value(), Json());
  // Clearing removes the Secret Service record itself and the legacy file, not only the session in
  // memory.
  EXPECT_EQ(stored_blob(), std::nullopt);
  EXPECT_FALSE(fs::exists(legacy_file()));

  // A restart finds neither source, so nobody is restored.
  auto next = drive({call_line("get_auth_headers", {}, 1)});
  EXPECT_EQ(next.reply(1)->value(), Json());
}

TEST_F(SessionCommands, TheLegacyFileIsMovedAtStart) {
  track("legacy-access-5");
  fs::create_directories(legacy_file().parent_path());
  // At start the driver moves a legacy file into the store and deletes the file. The restored
  // headers come from that move.
  std::ofstream(legacy_file()) << R"({"access_token":"legacy-access-5","refresh_token":null})";
  auto r = drive({call_line("get_auth_headers", {}, 1)});
  EXPECT_EQ(r.reply(1)->value(), headers_for("legacy-access-5"));
  EXPECT_FALSE(fs::exists(legacy_file()));
  EXPECT_EQ(load_persisted_auth()->access_token, "legacy-access-5");
}

TEST_F(SessionCommands, ASessionHandedOverRightAfterStartOutlivesTheLegacyMove) {
  track("legacy-access-8");
  track("handed-over-8");
  fs::create_directories(legacy_file().parent_path());
  std::ofstream(legacy_file()) << R"({"access_token":"legacy-access-8"})";
  // The hand-over is the first call, sent at once, while the move may still
  // be on its way to the store; the headers are asked for once it has been
  // answered (the two would otherwise run side by side).
  auto r = drive({call_line("update_auth_tokens", {{"accessToken", "handed-over-8"}}, 1),
                  call_line("get_auth_headers", {}, 2)});
  ASSERT_EQ(r.replies.size(), 2u) << r.out << r.err;
  EXPECT_EQ(r.reply(2)->value(), headers_for("handed-over-8"));
  EXPECT_FALSE(fs::exists(legacy_file()));
  // The store ends with the handed-over session, not the legacy one, even though the move may have
  // finished later.
  EXPECT_EQ(load_persisted_auth()->access_token, "handed-over-8");
}

TEST_F(SessionCommands, BadArgumentsAreRefusedBeforeTheCommandRuns) {
  struct Case {
    Json args;
    std::string error;
  };
  // Every update below also sets accessToken to "changed" unless its case sets accessToken itself.
  // If any refused call had been applied even partly, the final headers would no longer show
  // "unchanged".
  const std::string prefix = "invalid args ";
  const std::vector<Case> cases = {
      {{{"expiresAt", -1}},
       "invalid args `expiresAt` for command `update_auth_tokens`: invalid value: integer `-1`, "
       "expected u64"},
      {{{"expiresAt", 1.5}},
       "invalid args `expiresAt` for command `update_auth_tokens`: invalid type: floating point "
       "`1.5`, expected u64"},
      {{{"expiresAt", "soon"}},
       "invalid args `expiresAt` for command `update_auth_tokens`: invalid type: string \"soon\", "
       "expected u64"},
      {{{"accessToken", 5}},
       "invalid args `accessToken` for command `update_auth_tokens`: invalid type: integer `5`, "
       "expected a string"},
      {{{"authApiBaseUrl", true}},
       "invalid args `authApiBaseUrl` for command `update_auth_tokens`: invalid type: boolean "
       "`true`, expected a string"},
  };
  // Call 0 sets the baseline session that all the refused calls must leave untouched.
  std::vector<std::string> lines = {
      call_line("update_auth_tokens", {{"accessToken", "unchanged"}}, 0)};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json args = cases[i].args;
    if (!args.contains("accessToken")) args["accessToken"] = "changed";
    lines.push_back(call_line("update_auth_tokens", args, i + 1));
  }
  lines.push_back(call_line("get_auth_headers", {}, "headers"));
  auto r = drive(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_NE(r.reply(i + 1), nullptr) << r.out;
    EXPECT_EQ(r.reply(i + 1)->err(), cases[i].error);
  }
  EXPECT_EQ(r.reply("headers")->value(), headers_for("unchanged"));
}

TEST_F(SessionCommands, RefreshFailuresWithoutAnExchange) {
  struct Case {
    Json session;
    std::string error;
    bool ends_session;
  };
  const std::vector<Case> cases = {
      {{{"accessToken", "acc-refresh-fail-9"}, {"refreshToken", "r"}}, "No auth API URL", false},
      {{{"accessToken", "acc-refresh-fail-9"}, {"authApiBaseUrl", "https://127.0.0.1:9/"}},
       "No refresh token",
       false},
      {{{"accessToken", "acc-refresh-fail-9"},
        {"refreshToken", ""},
        {"authApiBaseUrl", "https://127.0.0.1:9/"}},
       "Refresh token is empty",
       true},
  };
  track("acc-refresh-fail-9");
  for (const auto& c : cases) {
    auto r = drive({
        call_line("update_auth_tokens", c.session, 1),
        call_line("refresh_auth_and_get_headers", {}, 2),
        call_line("get_auth_headers", {}, 3),
    });
    ASSERT_EQ(r.replies.size(), 3u) << r.out;
    EXPECT_EQ(r.reply(2)->err(), c.error);
    // Ending the session empties it in memory, sends one auth-session-expired event with a null
    // code, removes the stored record and writes the reason to the log.
    if (c.ends_session) {
      EXPECT_EQ(r.reply(3)->value(), Json());
      ASSERT_EQ(r.events.size(), 1u) << r.out;
      EXPECT_EQ(r.events[0].name, "auth-session-expired");
      EXPECT_EQ(r.events[0].payload, (Json{{"code", nullptr}}));
      EXPECT_EQ(stored_blob(), std::nullopt);
      EXPECT_NE(log_files().find("session ended: the current refresh token was rejected code=null"),
                std::string::npos)
          << log_files();
    } else {
      EXPECT_EQ(r.reply(3)->value(), headers_for("acc-refresh-fail-9"));
      EXPECT_TRUE(r.events.empty()) << r.out;
      // In the other cases the stored record from call 1 remains.
      EXPECT_TRUE(load_persisted_auth());
    }
  }
}

// A plain http URL is refused before any request is sent. The session keeps its access token, and
// the tracked refresh token must appear in no output.
TEST_F(SessionCommands, RefreshSendsTheTokenOnlyOverHttps) {
  track("refresh-over-http-6");
  auto r = drive({
      call_line("update_auth_tokens",
                {{"accessToken", "a"},
                 {"refreshToken", "refresh-over-http-6"},
                 {"authApiBaseUrl", "http://127.0.0.1:9"}},
                1),
      call_line("refresh_auth_and_get_headers", {}, 2),
      call_line("get_auth_headers", {}, 3),
  });
  ASSERT_EQ(r.replies.size(), 3u) << r.out;
  EXPECT_EQ(r.reply(2)->err(),
            "Failed to refresh token: refusing to send the refresh token over http; the auth "
            "service URL must use https");
  EXPECT_EQ(r.reply(3)->value(), headers_for("a"));
}

// The Secret Service is away while account B signs in over account A's
// stored session: B's session stays in memory, A's record cannot be removed
// and is set aside, so that the next start, with the service back, restores
// nobody; that start removes A's record and the note.
TEST_F(SessionCommands, AStoreThatIsAwayKeepsTheSessionInMemoryAndRestoresNobodyNext) {
  track("in-memory-7");
  track("account-a-7");
  // Stored normally, with the real bus, so that the next run has an earlier record to remove.
  auto a = drive({call_line("update_auth_tokens", {{"accessToken", "account-a-7"}}, 1)});
  ASSERT_EQ(a.reply(1)->value(), Json()) << a.err;
  // A bus address where nothing listens: the Secret Service is unreachable.
  auto r = drive(
      {
          call_line("update_auth_tokens", {{"accessToken", "in-memory-7"}}, 1),
          call_line("get_auth_headers", {}, 2),
      },
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home() / "no-bus").string()}});
  ASSERT_EQ(r.replies.size(), 2u) << r.out;
  EXPECT_EQ(r.reply(1)->value(), Json());
  EXPECT_EQ(r.reply(2)->value(), headers_for("in-memory-7"));
  const std::string line =
      "[auth] token persistence failed (session kept in-memory): Secret Service write failed: ";
  const std::string fate =
      "; the earlier stored session could not be removed and is set aside: no session is "
      "restored at the next start\n";
  // The failure text between the two fixed parts varies, so only the start is matched, and the
  // fate is then searched for after it.
  auto at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fate, at), std::string::npos) << r.err;
  // The note is written to the data folder because the store itself cannot be reached.
  const fs::path note = home() / ".local/share/QuorvellaAI/auth_tokens.void";
  EXPECT_TRUE(fs::exists(note));
  EXPECT_EQ(load_persisted_auth()->access_token, "account-a-7") << "still in the store";

  // Back on the real bus: the note makes this start restore nobody and remove both A's record and
  // the note.
  auto next = drive({call_line("get_auth_headers", {}, 1)});
  EXPECT_EQ(next.reply(1)->value(), Json()) << "account A is not restored";
  EXPECT_EQ(stored_blob(), std::nullopt) << "and its record is gone";
  EXPECT_FALSE(fs::exists(note));
  // A later sign-in is stored and restored as usual.
  drive({call_line("update_auth_tokens", {{"accessToken", "account-a-7"}}, 1)});
  auto again = drive({call_line("get_auth_headers", {}, 1)});
  EXPECT_EQ(again.reply(1)->value(), headers_for("account-a-7"));
}

// An upload that recovers from a 401 needs a refresh, and the auth service
// refuses it echoing the refresh token in one encoding or another: no form
// of it reaches the log files, an error report, the upload's event or any
// other output of the driver.
TEST_F(SessionCommands, AnEchoedRefreshTokenIsWrittenNowhere) {
  const std::string token = "REF+ECHO/SECRET";
  track(token);
  struct Case {
    int status;
    std::string body;
    std::string error;  // the upload's, after "Failed to request upload link: "
  };
  // A body is never quoted. Only its length is given, 59 and 32 bytes here, which are the raw
  // lengths of the first and third bodies. The body with a code field yields only that code.
  const std::vector<Case> cases = {
      {500, R"({"detail":"refresh token REF\u002BECHO\/SECRET is unknown"})",
       "Token refresh failed: Token refresh failed (500 Internal Server Error): reply of 59 "
       "bytes not shown"},
      {400, R"({"code":"AUTH999","detail":"REF%2BECHO%2FSECRET"})",
       "Token refresh failed: Token refresh failed (400 Bad Request): code AUTH999"},
      {502, "refreshToken=REF%2bECHO%2fSECRET",
       "Token refresh failed: Token refresh failed (502 Bad Gateway): reply of 32 bytes not "
       "shown"},
  };
  testing::FakeBackend backend;
  testing::ReportReceiver reports;
  const fs::path recordings = home() / "Downloads" / "QuorvellaAI" / "Recordings";
  const fs::path mp4 = recordings / "meeting.mp4";
  fs::create_directories(recordings);
  std::ofstream(mp4) << "not much of a film";
  std::size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case starts with fresh scripts and request counts. The upload link answers 401 once,
    // which makes the driver refresh, and the refresh gets the case's reply.
    backend.reset();
    backend.script("upload-link", Json::array({{{"status", 401}}}));
    backend.script("refresh", Json::array({{{"status", c.status}, {"body", c.body}}}));
    // The journal is written afresh for each case so that retry_pending_uploads finds one pending
    // upload pointed at the fake back end.
    services::PendingUpload entry;
    entry.mp4_path = mp4.string();
    entry.output_filename = "meeting.mp4";
    entry.storage_api_base_url = backend.service_url();
    entry.summary_required = false;
    entry.created_at = "2026-01-01T00:00:00Z";
    auto journal = services::serialize_journal({entry});
    ASSERT_TRUE(journal);
    fs::create_directories(home() / ".local/share/QuorvellaAI");
    std::ofstream(home() / ".local/share/QuorvellaAI/pending_uploads.json") << *journal;

    // Error reports go to the receiver, and the two CA files are given so the driver accepts the
    // fixtures' certificates.
    std::map<std::string, std::string> env = {{"SENTRY_DSN", reports.dsn()},
                                              {"QXR_TEST_REPORT_CA", reports.ca()},
                                              {"QXR_TEST_SERVICE_CA", backend.ca_file().string()}};
    // The upload's outcome arrives as an event after the replies, so the run waits for
    // storage-upload-status before ending.
    auto r = drive(
        {
            call_line("update_auth_tokens",
                      {{"accessToken", "acc-echo-3"},
                       {"refreshToken", token},
                       {"authApiBaseUrl", backend.service_url()}},
                      1),
            call_line("retry_pending_uploads", {}, 2),
        },
        env, "storage-upload-status");
    ASSERT_EQ(backend.requests("refresh").size(), 1u) << "the refresh was asked for";
    const testing::DriveEvent* status = nullptr;
    // If several status events arrive, the last one is kept and checked.
    for (const auto& e : r.events)
      if (e.name == "storage-upload-status") status = &e;
    ASSERT_NE(status, nullptr) << r.out;
    EXPECT_EQ(status->payload["status"], "FAILED");
    EXPECT_EQ(status->payload["error"], "Failed to request upload link: " + c.error);

    // The receiver keeps reports from earlier cases. Each case must add at least one, and all of
    // them are searched again.
    const auto sent = reports.received();
    EXPECT_GT(sent.size(), reported) << "the failed upload is reported";
    reported = sent.size();
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"standard output", r.out}, {"standard error", r.err}, {"log files", log_files()}};
    for (const auto& report : sent) outputs.push_back({"error report", report.body});
    // Events and replies are included here through standard output, unlike in the TearDown scan,
    // because the upload event must not carry the token either.
    for (const auto& [where, text] : outputs)
      for (const char* part : {"ECHO", "SECRET"})
        EXPECT_EQ(text.find(part), std::string::npos) << "in the " << where << ": " << text;
  }
}

}  // namespace
}  // namespace qxr::auth
