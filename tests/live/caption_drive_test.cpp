// start_live_captioning, stop_live_captioning and toggle_captions through
// the headless driver: answers, the "caption-status" events in call order,
// their payloads as written, and argument errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/drive.h"
#include "live/caption.h"

namespace qxr::testing {
namespace {

// Sends each call after the previous one has been answered, so the events
// follow the order of the calls.
DriveResult drive_in_order(const std::vector<std::pair<std::string, Json>>& calls) {
  // EXPECT rather than ASSERT is used so a missed reply still lets the function return a
  // DriveResult. The loop index serves as each call's id, so the replies carry ids 0 to n-1.
  DriveProcess p;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(p.send(call_line(calls[i].first, calls[i].second, static_cast<int>(i))));
    EXPECT_TRUE(p.wait_replies(i + 1)) << calls[i].first;
  }
  return p.wait();
}

// Scans the raw stdout rather than the parsed events, so key order in the written text can be
// checked. If the last match has no newline after it, `end` is npos: substr takes the rest, and
// the next find from npos stops the loop.
std::vector<std::string> status_lines(const DriveResult& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = out.out.find("{\"event\":\"caption-status\"", at)) != std::string::npos) {
    auto end = out.out.find('\n', at);
    lines.push_back(out.out.substr(at, end - at));
    at = end;
  }
  return lines;
}

// A stop or a toggle off with no service running must still answer null rather than fail. It must
// not emit a "stopped" event.
TEST(LiveCaptionCommands, StopBeforeAnyStartAnswersNullAndEmitsNothing) {
  auto out = drive_in_order({{"stop_live_captioning", Json::object()},
                             {"toggle_captions", {{"enabled", false}}},
                             {"stop_live_captioning", Json::object()}});
  ASSERT_EQ(out.replies.size(), 3u);
  for (auto& r : out.replies) EXPECT_TRUE(r.ok() && r.value().is_null()) << r.line.dump();
  EXPECT_TRUE(out.events.empty());
}

// `before` and `after` bracket every event's timestamp, so a timestamp taken from a different
// clock or unit falls outside the range.
TEST(LiveCaptionCommands, EveryStartAndStopEmitsInCallOrder) {
  auto before = live::unix_millis_now();
  auto out = drive_in_order({
      {"start_live_captioning", Json::object()},
      {"start_live_captioning", {{"languageCode", nullptr}}},
      {"stop_live_captioning", Json::object()},
      {"toggle_captions",
       {{"enabled", true},
        {"languageCode", "en"},
        {"sourceLanguage", nullptr},
        {"targetLanguage", "de"}}},
      {"toggle_captions", {{"enabled", false}}},
      {"start_live_captioning", {{"languageCode", "fr"}, {"liveCaptionService", 7}, {"app", 1}}},
  });
  auto after = live::unix_millis_now();
  ASSERT_EQ(out.replies.size(), 6u);
  for (auto& r : out.replies) EXPECT_TRUE(r.ok() && r.value().is_null()) << r.line.dump();

  std::vector<std::string> statuses;
  for (auto& e : out.events) {
    ASSERT_EQ(e.name, "caption-status");
    statuses.push_back(e.payload["status"]);
    EXPECT_TRUE(e.payload["message"].is_null());
    ASSERT_TRUE(e.payload["timestamp"].is_number_unsigned());
    auto ts = e.payload["timestamp"].get<std::uint64_t>();
    EXPECT_GE(ts, before);  // milliseconds, not seconds
    EXPECT_LE(ts, after);
  }
  // A second start while already started still emits "started", a toggle with enabled true counts
  // as a start, and a toggle with false counts as a stop. Unknown extra arguments such as "app"
  // are not errors.
  EXPECT_EQ(statuses, (std::vector<std::string>{"started", "started", "stopped", "started",
                                                "stopped", "started"}));
  // The payload is written with its keys in this order.
  for (auto& line : status_lines(out))
    EXPECT_NE(line.find(R"("payload":{"message":null,"status":")"), std::string::npos) << line;
}

// Each case either leaves out a required key or gives it the wrong type. Its error text must name
// that key in backticks.
TEST(LiveCaptionCommands, ArgumentErrorsStopTheCommandBeforeAnyEvent) {
  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  std::vector<Case> cases = {
      {"toggle_captions", Json::object(), "enabled"},
      {"toggle_captions", {{"enabled", "true"}}, "enabled"},
      {"toggle_captions", {{"enabled", nullptr}}, "enabled"},
      {"toggle_captions", {{"enabled", true}, {"sourceLanguage", 3}}, "sourceLanguage"},
      {"start_live_captioning", {{"languageCode", 5}}, "languageCode"},
  };
  std::vector<std::pair<std::string, Json>> calls;
  for (auto& c : cases) calls.emplace_back(c.command, c.args);
  calls.emplace_back("stop_live_captioning", Json::object());
  auto out = drive_in_order(calls);
  // One reply per failing case plus the final stop. Every call must be answered, even the ones
  // that fail.
  ASSERT_EQ(out.replies.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(out.replies[i].err().find(std::string("`") + cases[i].key + "`"), std::string::npos)
        << out.replies[i].line.dump();
  }
  // The failed starts created no service, so the stop emits nothing.
  EXPECT_TRUE(out.replies.back().ok());
  EXPECT_TRUE(out.events.empty());
}

}  // namespace
}  // namespace qxr::testing
