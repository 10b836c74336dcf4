// The second-instance callback and the redaction of deep links in logs.
#include <mutex>

#include <gtest/gtest.h>

#include "app/setup.h"
#include "telemetry/logging.h"

namespace qxr {
namespace {

struct Recorder final : EventSink, WindowHost {
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> presented;
  Status emit(std::string_view name, const Json& payload) override {
    events.emplace_back(std::string(name), payload);
    return {};
  }
  bool present(std::string_view label) override {
    presented.emplace_back(label);
    return true;
  }
};

// Log events of the target "app_lib" itself, from a process-wide logger that
// lets its information through.
struct LogLine {
  log::Level level;
  std::string message;
  Json fields;
};
struct CapturedLogs {
  std::mutex m;
  std::vector<LogLine> lines;
};
CapturedLogs& captured_logs() {
  static CapturedLogs* logs = [] {
    auto* out = new CapturedLogs();
    log::LoggerConfig config;
    config.filter = *log::Filter::parse("app_lib=info");
    config.console = nullptr;
    config.bridge = [out](const log::Record& r) {
      if (r.target != "app_lib") return;
      Json fields = Json::object();
      for (const auto& f : r.fields) fields[std::string(f.name)] = f.value;
      std::lock_guard lock(out->m);
      out->lines.push_back({r.level, std::string(r.message), std::move(fields)});
    };
    EXPECT_TRUE(log::install_logger(std::make_unique<log::Logger>(std::move(config))));
    return out;
  }();
  std::lock_guard lock(logs->m);
  logs->lines.clear();
  return *logs;
}
std::vector<LogLine> take_lines(CapturedLogs& logs) {
  std::lock_guard lock(logs.m);
  return std::exchange(logs.lines, {});
}

TEST(SecondInstance, LogsTheStartAndEachDeepLinkWithoutQueryOrFragment) {
  CapturedLogs& logs = captured_logs();
  auto rec = std::make_shared<Recorder>();
  on_second_instance(
      AppHandle(rec, std::make_shared<ManagedState>(), rec),
      {"/usr/bin/quorvella-ai", "quorvella://auth?code=secret#t", "--flag", "quorvella://"},
      "/home/user");
  const auto lines = take_lines(logs);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.level, log::Level::Info);
  EXPECT_EQ(lines[0].message,
            "single-instance callback \u2014 another instance attempted to start");
  EXPECT_EQ(
      lines[0].fields,
      (Json{{"argv", Json::array({"/usr/bin/quorvella-ai", "quorvella://auth?[redacted]#[redacted]",
                                  "--flag", "quorvella://"})},
            {"cwd", "/home/user"}}));
  EXPECT_EQ(lines[1].message, "processing deep link from second instance");
  EXPECT_EQ(lines[1].fields, (Json{{"deep_link", "quorvella://auth?[redacted]#[redacted]"}}));
  EXPECT_EQ(lines[2].fields, (Json{{"deep_link", "quorvella://"}}));
  // The event carries the link unchanged.
  ASSERT_EQ(rec->events.size(), 2u);
  EXPECT_EQ(rec->events[0].second, Json::array({"quorvella://auth?code=secret#t"}));
}

TEST(SecondInstance, EmitsOneEventPerDeepLinkAndBringsTheWindowForward) {
  struct Row {
    std::vector<std::string> argv;
    std::vector<std::string> links;
  };
  const std::vector<Row> rows = {
      {{"/usr/bin/quorvella-ai", "quorvella://auth?code=1#t", "--flag"},
       {"quorvella://auth?code=1#t"}},
      {{"/usr/bin/quorvella-ai", "QUORVELLA://auth"}, {}},
      {{"/usr/bin/quorvella-ai", "quorvella:/auth"}, {}},
      {{"/usr/bin/quorvella-ai", "quorvella://a", "quorvella://b"},
       {"quorvella://a", "quorvella://b"}},
      {{"/usr/bin/quorvella-ai"}, {}},
      {{}, {}},
      {{"quorvella://"}, {"quorvella://"}},
  };
  for (const auto& r : rows) {
    auto rec = std::make_shared<Recorder>();
    AppHandle app(rec, std::make_shared<ManagedState>(), rec);
    on_second_instance(app, r.argv, "/tmp");
    EXPECT_EQ(rec->presented, std::vector<std::string>{"main"});
    ASSERT_EQ(rec->events.size(), r.links.size());
    for (std::size_t i = 0; i < r.links.size(); ++i) {
      EXPECT_EQ(rec->events[i].first, "deep-link-received");
      EXPECT_EQ(rec->events[i].second, Json::array({r.links[i]}));
    }
  }
}

TEST(SecondInstance, WorksWithoutWindowsOrEventSink) {
  AppHandle app(nullptr, std::make_shared<ManagedState>());
  on_second_instance(app, {"x", "quorvella://a"}, "/");  // emission fails, ignored
}

TEST(DeepLinkRedaction, HidesQueryAndFragment) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"quorvella://auth/callback?code=secret&state=s#access_token=t",
       "quorvella://auth/callback?[redacted]#[redacted]"},
      {"quorvella://auth/callback?code=secret", "quorvella://auth/callback?[redacted]"},
      {"quorvella://auth#token", "quorvella://auth#[redacted]"},
      {"quorvella://auth#frag?notquery", "quorvella://auth#[redacted]"},
      {"quorvella://plain/path", "quorvella://plain/path"},
      {"QUORVELLA://x?code=1", "QUORVELLA://x?[redacted]"},
      {"--flag=a?b", "--flag=a?b"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(redact_link(r.in), r.out) << r.in;
}

TEST(SetupApp, PublishesTheHandleOnce) {
  auto rec = std::make_shared<Recorder>();
  AppHandle first(rec, std::make_shared<ManagedState>());
  setup_app(first);
  ASSERT_NE(app_handle(), nullptr);
  (void)app_handle()->emit("x", Json());
  AppHandle second(std::make_shared<Recorder>(), std::make_shared<ManagedState>());
  setup_app(second);
  (void)app_handle()->emit("y", Json());
  EXPECT_EQ(rec->events.size(), 2u);
}

// After the test above, which needs the first set-up of the process.
TEST(SetupApp, WritesTheSixStartUpLinesInOrder) {
  CapturedLogs& logs = captured_logs();
  setup_app(AppHandle(std::make_shared<Recorder>(), std::make_shared<ManagedState>()));
  std::vector<std::string> messages;
  for (const auto& line : take_lines(logs)) {
    EXPECT_EQ(line.level, log::Level::Info);
    EXPECT_EQ(line.fields, Json::object());
    messages.push_back(line.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "production build \u2014 using system environment variables",
                          "ensure GCP_SA_* environment variables are set in the system",
                          "deep-link plugin initialized",
                          "deep link scheme 'quorvella' is registered with the OS",
                          "audio recorder initialized",
                          "video recorder initialized",
                      }));
}

}  // namespace
}  // namespace qxr
