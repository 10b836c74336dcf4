#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"
#include "telemetry/file_writer.h"
#include "telemetry/filter.h"
#include "telemetry/logging.h"

namespace qxr::log {
namespace {

using qxr::testing::read_file;

TEST(Filter, DecidesByLevelAndTarget) {
  struct Case {
    std::optional<std::string> filter;
    Level level;
    const char* target;
    bool passes;
  };
  constexpr auto E = Level::Error, W = Level::Warn, I = Level::Info, D = Level::Debug;
  const Case cases[] = {
      // The default filter: warnings everywhere, information of the auth module.
      {std::nullopt, I, "app_lib::auth::auth_client", true},
      {std::nullopt, I, "app_lib::auth", true},
      {std::nullopt, D, "app_lib::auth::auth_client", false},
      {std::nullopt, I, "app_lib", false},
      {std::nullopt, I, "app_lib::authx", false},
      {std::nullopt, W, "app_lib::video::recording_sink", true},
      {std::nullopt, E, "anything", true},
      // Unparsable texts fall back to the default filter.
      {"", I, "app_lib::auth", true},
      {"loud", I, "app_lib::auth", true},
      {"loud", I, "app_lib", false},
      {"app_lib=verbose", W, "x", true},
      {"=info", I, "app_lib::auth", true},
      {"info,app_lib=", I, "app_lib", false},
      // Parsed filters.
      {"debug", D, "app_lib::services::upload", true},
      {"DEBUG", D, "x", true},
      {"error", W, "x", false},
      {"off", E, "x", false},
      {"app_lib=info", I, "app_lib::video", true},
      {"app_lib=info", E, "other", false},
      {"info,app_lib::video=off", E, "app_lib::video::media_recorder", false},
      {"info,app_lib::video=off", I, "app_lib::services", true},
      {" warn , app_lib::services=debug ", D, "app_lib::services::summary", true},
      {"app_lib=debug,app_lib::auth=error", I, "app_lib::auth::auth_client", false},
      {"app_lib=debug,app_lib::auth=error", D, "app_lib::live", true},
      {"app_lib::auth=trace,app_lib::auth=warn", I, "app_lib::auth", false},
      {"warn,", W, "x", true},
  };
  for (const auto& c : cases) {
    Filter f = Filter::parse_or_default(c.filter ? std::optional<std::string_view>(*c.filter)
                                                 : std::nullopt);
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
        << (c.filter ? *c.filter : "<unset>") << " / " << static_cast<int>(c.level) << " "
        << c.target;
  }
}

struct Outputs {
  std::string console;
  std::string file;
};

// Logs a fixed set of events through a Logger with `filter`, console and a
// real daily file, and answers what each output received.
Outputs log_through(std::optional<std::string_view> filter, bool colour) {
  qxr::testing::TempDir dir;
  std::FILE* console = std::tmpfile();
  auto sink = DailyFileSink::open(dir.path(), "qxr", "log", 7);
  EXPECT_TRUE(sink);
  auto writer = std::make_shared<BackgroundWriter>(std::move(*sink));
  {
    LoggerConfig config;
    config.filter = Filter::parse_or_default(filter);
    config.console = console;
    config.colour = colour;
    config.file = writer;
    Logger logger(std::move(config));
    auto log = [&](Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
      if (logger.enabled(level, target))
        logger.write({time::now(), level, target, message, fields});
    };
    log(Level::Info, "app_lib::auth::auth_client", "session restored", {{"expires_in", 3600}});
    log(Level::Info, "app_lib", "video recorder initialized", {});
    log(Level::Warn, "app_lib::services::upload", "upload slow", {{"file", "a.webm"}});
    log(Level::Debug, "app_lib::auth", "token details", {});
    log(Level::Error, "app_lib::video::recording_sink", "write failed", {{"code", 5}});
  }
  writer->stop();
  Outputs out;
  std::fflush(console);
  std::rewind(console);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, console)) > 0) out.console.append(buf, n);
  std::fclose(console);
  out.file = read_file(dir / ("qxr." + time::utc_date(time::now()) + ".log"));
  return out;
}

TEST(Logger, DefaultFilterReachesConsoleAndFile) {
  Outputs out = log_through(std::nullopt, false);
  for (const std::string* text : {&out.console, &out.file}) {
    EXPECT_NE(text->find("session restored expires_in=3600"), std::string::npos) << *text;
    EXPECT_NE(text->find("upload slow file=\"a.webm\""), std::string::npos) << *text;
    EXPECT_NE(text->find("write failed code=5"), std::string::npos) << *text;
    EXPECT_EQ(text->find("video recorder initialized"), std::string::npos) << *text;
    EXPECT_EQ(text->find("token details"), std::string::npos) << *text;
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
  }
  // The file names the target, the console does not.
  EXPECT_NE(out.file.find(" INFO app_lib::auth::auth_client: session restored"), std::string::npos);
  EXPECT_NE(out.file.find("ERROR app_lib::video::recording_sink: write failed"), std::string::npos);
  EXPECT_EQ(out.console.find("app_lib::"), std::string::npos) << out.console;
  EXPECT_NE(out.console.find(" WARN upload slow"), std::string::npos) << out.console;
}

TEST(Logger, ParsedFilterAndColours) {
  Outputs out = log_through("app_lib=debug,app_lib::video=off", true);
  EXPECT_NE(out.file.find("video recorder initialized"), std::string::npos);
  EXPECT_NE(out.file.find("token details"), std::string::npos);
  EXPECT_EQ(out.file.find("write failed"), std::string::npos);
  EXPECT_EQ(out.file.find('\x1b'), std::string::npos);
  EXPECT_NE(out.console.find("\x1b["), std::string::npos);
  EXPECT_NE(out.console.find("token details"), std::string::npos);
}

// A sink that holds the writer inside `write` until released.
class StalledSink final : public LineSink {
 public:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::size_t lines = 0;
  };
  explicit StalledSink(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void write(time::TimePoint, std::string_view) override {
    std::unique_lock lock(gate_->m);
    gate_->cv.wait(lock, [&] { return gate_->open; });
    ++gate_->lines;
  }
  void flush() override {}

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(BackgroundWriter, DropsNewLinesWhenFullAndKeepsQueuedOnes) {
  auto gate = std::make_shared<StalledSink::Gate>();
  BackgroundWriter writer(std::make_unique<StalledSink>(gate), 100);
  // Lines the writer has taken but not yet written still count, so exactly
  // 100 are accepted and everything after that is dropped.
  std::size_t accepted = 0;
  for (int i = 0; i < 500; ++i) accepted += writer.push(time::now(), "line\n") ? 1 : 0;
  EXPECT_EQ(accepted, 100u);
  EXPECT_EQ(writer.dropped(), 500 - accepted);
  {
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  writer.stop();
  EXPECT_EQ(gate->lines, accepted);
  EXPECT_FALSE(writer.push(time::now(), "late\n"));
}

TEST(DailyFileSink, NamesFilesByUtcDateAndKeepsSeven) {
  qxr::testing::TempDir dir;
  // Nine older days and an unrelated file.
  for (int day = 1; day <= 9; ++day) {
    std::ofstream(dir / ("qxr.2020-01-0" + std::to_string(day) + ".log")) << "old\n";
  }
  std::ofstream(dir / "qxr.notes.log") << "keep\n";
  auto sink = DailyFileSink::open(dir.path(), "qxr", "log", 7);
  ASSERT_TRUE(sink);
  std::string today = "qxr." + time::utc_date(time::now()) + ".log";
  // Today's file and the six newest old ones remain.
  EXPECT_TRUE(std::filesystem::exists(dir / today));
  EXPECT_FALSE(std::filesystem::exists(dir / "qxr.2020-01-03.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "qxr.2020-01-04.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "qxr.notes.log"));

  // A line of a new UTC day starts a new file (here: a day in the future,
  // just before midnight UTC and just after).
  auto before = time::parse_rfc3339("2099-03-04T23:59:59.999+00:00");
  auto after = time::parse_rfc3339("2099-03-05T00:00:00+00:00");
  ASSERT_TRUE(before && after);
  (*sink)->write(*before, "late\n");
  (*sink)->write(*after, "early\n");
  (*sink)->flush();
  EXPECT_EQ(read_file(dir / "qxr.2099-03-04.log"), "late\n");
  EXPECT_EQ(read_file(dir / "qxr.2099-03-05.log"), "early\n");
  int dated = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    dated += entry.path().filename() != "qxr.notes.log";
  EXPECT_EQ(dated, 7);
  EXPECT_FALSE(std::filesystem::exists(dir / "qxr.2020-01-05.log"));
}

// Files dated after the line being written (a clock that ran ahead and was
// put back) never cost the open file its place.
TEST(DailyFileSink, NeverDeletesTheFileItWrites) {
  const std::string today = time::utc_date(time::now());
  struct Case {
    std::vector<std::string> existing;   // dates of files there before
    std::string written;                 // the date of the line written ("" for now)
    std::vector<std::string> remaining;  // dates of every file left, today as ""
  };
  const std::vector<Case> cases = {
      {{"2099-01-01", "2099-01-02", "2099-01-03", "2099-01-04", "2099-01-05", "2099-01-06",
        "2099-01-07"},
       "",
       {"", "2099-01-02", "2099-01-03", "2099-01-04", "2099-01-05", "2099-01-06", "2099-01-07"}},
      {{"2099-01-01", "2099-01-02", "2099-01-03", "2099-01-04", "2099-01-05", "2099-01-06",
        "2099-01-07", "2099-01-08", "2099-01-09"},
       "",
       {"", "2099-01-04", "2099-01-05", "2099-01-06", "2099-01-07", "2099-01-08", "2099-01-09"}},
      // The clock put back while the program runs: the new day's file is the
      // oldest of all.
      {{"2099-01-01", "2099-01-02", "2099-01-03", "2099-01-04", "2099-01-05", "2099-01-06"},
       "2000-06-15",
       {"2000-06-15", "2099-01-01", "2099-01-02", "2099-01-03", "2099-01-04", "2099-01-05",
        "2099-01-06"}},
  };
  for (const auto& c : cases) {
    qxr::testing::TempDir dir;
    for (const auto& date : c.existing) std::ofstream(dir / ("qxr." + date + ".log")) << "old\n";
    auto sink = DailyFileSink::open(dir.path(), "qxr", "log", 7);
    ASSERT_TRUE(sink);
    time::TimePoint at = time::now();
    if (!c.written.empty()) {
      auto parsed = time::parse_rfc3339(c.written + "T12:00:00+00:00");
      ASSERT_TRUE(parsed);
      at = *parsed;
    }
    {
      BackgroundWriter writer(std::move(*sink));
      EXPECT_TRUE(writer.push(at, "kept\n"));
    }
    std::vector<std::string> remaining;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::string date = entry.path().filename().string().substr(4, 10);
      remaining.push_back(date == today ? "" : date);
    }
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, c.remaining) << c.existing.size() << " files before, line of "
                                      << (c.written.empty() ? today : c.written);
    const std::string written = c.written.empty() ? today : c.written;
    EXPECT_EQ(read_file(dir / ("qxr." + written + ".log")), "kept\n") << written;
  }
}

TEST(DailyFileSink, FailsWhenTodaysFileCannotBeOpened) {
  qxr::testing::TempDir dir;
  std::filesystem::create_directory(dir / ("qxr." + time::utc_date(time::now()) + ".log"));
  EXPECT_FALSE(DailyFileSink::open(dir.path(), "qxr", "log", 7));
}

}  // namespace
}  // namespace qxr::log
