// The telemetry start-up in a real process: log files, console colours,
// the crash handler's lines and the fatal start-up errors.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/time.h"
#include "fixtures/files.h"
#include "fixtures/temp_dir.h"
#include "probe_runner.h"

namespace qxr::testing {
namespace {

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(LoggingProcess, WritesDailyFileUnderDataHome) {
  TempDir data;
  auto r = run_probe("log", {{"XDG_DATA_HOME", data.path().string()}, {"NO_COLOR", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto file = data / "QuorvellaAI" / "logs" / ("qxr." + time::utc_date(time::now()) + ".log");
  std::string text = read_file(file);
  EXPECT_TRUE(has(text, "app_lib::auth::auth_client: session restored expires_in=3600")) << text;
  EXPECT_TRUE(has(text, "app_lib::services::summary: summary slow seconds=12")) << text;
  EXPECT_FALSE(has(text, "root information")) << text;
  EXPECT_FALSE(has(text, "debug detail")) << text;
  EXPECT_TRUE(has(r.out, "session restored expires_in=3600")) << r.out;
  EXPECT_FALSE(has(r.out, "root information")) << r.out;
  EXPECT_FALSE(has(r.out, "\x1b[")) << r.out;
}

TEST(LoggingProcess, FilterVariableAndColours) {
  struct Case {
    std::optional<std::string> qxr_log;
    std::optional<std::string> no_color;
    bool debug_shown;
    bool colour;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, true},
      {"debug", "", true, true},
      {"no such level", "1", false, false},
      {"app_lib::services=debug", "yes", true, false},
  };
  for (const auto& c : cases) {
    TempDir data;
    auto r = run_probe("log", {{"XDG_DATA_HOME", data.path().string()},
                               {"QXR_LOG", c.qxr_log},
                               {"NO_COLOR", c.no_color}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(has(r.out, "debug detail"), c.debug_shown) << c.qxr_log.value_or("<unset>");
    EXPECT_EQ(has(r.out, "\x1b["), c.colour) << c.no_color.value_or("<unset>");
  }
}

TEST(LoggingProcess, UnwritableDataFolderKeepsConsole) {
  TempDir data;
  // A file where the folder should be: creating the log folder fails, even
  // for a privileged user.
  auto blocked = data / "not-a-folder";
  std::ofstream(blocked) << "x";
  auto r = run_probe("log", {{"XDG_DATA_HOME", blocked.string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(has(r.out, "session restored")) << r.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(blocked));
}

// Where no thread can be started, the log file and the error reports are
// off, each saying why, and the console carries on: the process does not
// end.
TEST(LoggingProcess, ThreadsThatCannotStartLeaveTheConsole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own mappings need an address space without a limit";
#endif
  TempDir data;
  auto r = run_probe("starved", {{"XDG_DATA_HOME", data.path().string()},
                                 {"SENTRY_DSN", "https://key@127.0.0.1:9/1"},
                                 {"MALLOC_ARENA_MAX", "2"},
                                 {"NO_COLOR", "1"}});
  ASSERT_EQ(r.exit_code, 0) << "signal " << r.signal << ": " << r.err;
  EXPECT_TRUE(has(r.err,
                  "error reporting is off: cannot start the report sender thread: "
                  "Resource temporarily unavailable (os error 11)\n"))
      << r.err;
  EXPECT_TRUE(has(r.err,
                  "log file output is off: cannot start the log writer thread: Resource "
                  "temporarily unavailable (os error 11)\n"))
      << r.err;
  EXPECT_TRUE(has(r.out, "session restored expires_in=3600")) << r.out;
  EXPECT_TRUE(has(r.out, "an error while starved")) << r.out;
  EXPECT_TRUE(has(r.out, "starved run ended")) << r.out;
}

TEST(CrashHandler, WritesItsLinesAndEndsTheProcess) {
  struct Case {
    const char* mode;
    int signal;
    const char* message;  // null: no message line
    bool location;
  };
  const Case cases[] = {
      {"throw-int", SIGABRT, nullptr, false},
      {"panic", SIGABRT, "Message: forced crash for the test\n", true},
      {"throw", SIGABRT, "Message: thrown on a worker\n", false},
      {"segv", SIGSEGV, "Message: fatal signal SIGSEGV: invalid memory reference\n", false},
      // A worker thread that runs out of stack still reaches the handler.
      {"overflow", SIGSEGV, "Message: fatal signal SIGSEGV: invalid memory reference\n", false},
      {"twice", SIGABRT, "Message: failed to set global default subscriber\n", true},
      // A crash inside the hooks ends the process instead of recursing.
      {"hook-panic", SIGSEGV, "Message: forced crash for the test\n", true},
      {"hook-segv", SIGSEGV, "Message: fatal signal SIGSEGV: invalid memory reference\n", false},
  };
  for (const auto& c : cases) {
    if (crash_held_back_by_sanitizer(c.mode)) continue;
    TempDir data;
    auto r = run_probe(c.mode, {{"XDG_DATA_HOME", data.path().string()}, {"SENTRY_DSN", ""}});
    EXPECT_EQ(r.signal, c.signal) << c.mode << "\n" << r.err;
    auto panic_line = r.err.find(c.message ? "PANIC CAUGHT: CrashRecord { payload: Text"
                                           : "PANIC CAUGHT: CrashRecord { payload: Other");
    auto location_line = r.err.find("\nLocation: ");
    ASSERT_NE(panic_line, std::string::npos) << c.mode << "\n" << r.err;
    ASSERT_NE(location_line, std::string::npos) << r.err;
    EXPECT_LT(panic_line, location_line);
    if (c.message) {
      auto message_line = r.err.find(c.message);
      ASSERT_NE(message_line, std::string::npos) << r.err;
      EXPECT_LT(location_line, message_line);
    } else {
      EXPECT_FALSE(has(r.err, "Message: ")) << r.err;
    }
    EXPECT_EQ(has(r.err, "\nLocation: Some(Location { file: \""), c.location) << r.err;
    EXPECT_EQ(has(r.err, "\nLocation: None\n"), !c.location) << r.err;
  }
}

TEST(CrashHandler, PanicLocationNamesTheCaller) {
  auto r = run_probe("panic", {{"SENTRY_DSN", std::nullopt}});
  EXPECT_TRUE(has(r.err, "telemetry_probe.cpp\", line: ")) << r.err;
}

TEST(Startup, MalformedDsnStopsBeforeCrashHandlerAndLogging) {
  TempDir data;
  auto r = run_probe("log", {{"XDG_DATA_HOME", data.path().string()},
                             {"SENTRY_DSN", "https://example.invalid/no-key"}});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_TRUE(has(r.err, "invalid value for DSN: ")) << r.err;
  EXPECT_FALSE(has(r.err, "PANIC CAUGHT")) << r.err;
  EXPECT_FALSE(has(r.out, "session restored")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(data / "QuorvellaAI"));
}

TEST(Startup, HeadlessDriverStartsTelemetryAsTheProgramDoes) {
  auto bad = run_program(QXR_DRIVE_PATH, {}, {{"SENTRY_DSN", "not a dsn"}});
  EXPECT_EQ(bad.signal, SIGABRT);
  EXPECT_TRUE(has(bad.err, "invalid value for DSN: ")) << bad.err;

  TempDir data;
  auto ok = run_program(QXR_DRIVE_PATH, {}, {{"XDG_DATA_HOME", data.path().string()}});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_TRUE(std::filesystem::is_directory(data / "QuorvellaAI" / "logs"));
}

}  // namespace
}  // namespace qxr::testing
