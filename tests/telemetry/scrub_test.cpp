#include "telemetry/scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qxr::report {
namespace {

TEST(Scrub, SensitiveTexts) {
  struct Case {
    std::string text;
    bool sensitive;
  };
  const Case cases[] = {
      {std::string(500, 'a'), false},
      {std::string(501, 'a'), true},
      {"", false},
      {"C:\\Users\\ana\\Downloads\\QuorvellaAI\\Recordings\\call.webm", true},
      {"/home/ana/Downloads/QuorvellaAI/Recordings/call.webm", true},
      {"\\recordings\\call", false},
      {"/Recordings", false},
      {"call.mp4", true},
      {"call.MP4", false},
      {"mixed-1.wav", true},
      {"mixed-1.wav ", false},
      {"call.mp4.part", false},
      {"upload gladia-audio-123 failed", true},
      {"Bearer abc.def", true},
      {"bearer abc.def", false},
      {"token: Bearer abc", false},
      {"Bearer", false},
      {"Bearerx", false},
      {"plain failure text", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sensitive_text(c.text), c.sensitive) << c.text.substr(0, 80);
  }
}

TEST(Scrub, EventFields) {
  Event e;
  e.message = "failed on /x/Recordings/a.webm";
  e.extra = Json::object();
  e.extra["path"] = "D:\\Recordings\\b";
  e.extra["count"] = 3;
  e.extra["nested"] = Json::array({Json{{"file", "c.mp4"}, {"size", 10}, {"ok", true}},
                                   Json{{"file", "c.webm"}, {"n", nullptr}}});
  e.extra["Bearer key"] = "kept";
  Breadcrumb crumb;
  crumb.message = "Bearer secret";
  crumb.data = Json{{"auth", "Bearer t"}, {"status", 401}, {"url", "https://api.example/x"}};
  e.breadcrumbs.push_back(crumb);
  Breadcrumb quiet;
  quiet.message = "refresh ok";
  e.breadcrumbs.push_back(quiet);
  e.tags = {{"source", "frontend"},
            {"other", "backend"},
            {"folder", "/home/a/Recordings/x"},
            {"a.mp4", "fine"}};

  Event out = scrub_event(e);

  EXPECT_EQ(out.message, "[scrubbed]");
  EXPECT_EQ(out.extra,
            (Json{{"path", "[scrubbed]"},
                  {"count", 3},
                  {"nested", Json::array({Json{{"file", "[scrubbed]"}, {"size", 10}, {"ok", true}},
                                          Json{{"file", "c.webm"}, {"n", nullptr}}})},
                  {"Bearer key", "kept"}}));
  ASSERT_EQ(out.breadcrumbs.size(), 2u);
  EXPECT_EQ(out.breadcrumbs[0].message, "[scrubbed]");
  EXPECT_EQ(out.breadcrumbs[0].data,
            (Json{{"auth", "[scrubbed]"}, {"status", 401}, {"url", "https://api.example/x"}}));
  EXPECT_EQ(out.breadcrumbs[1].message, "refresh ok");
  const std::map<std::string, std::string> tags = {
      {"source", "backend"}, {"other", "backend"}, {"folder", "[scrubbed]"}, {"a.mp4", "fine"}};
  EXPECT_EQ(out.tags, tags);
}

TEST(Scrub, EventWithoutMessageGetsSourceTag) {
  Event out = scrub_event(Event{});
  EXPECT_FALSE(out.message.has_value());
  EXPECT_EQ(out.tags, (std::map<std::string, std::string>{{"source", "backend"}}));
}

TEST(Scrub, ScalarValuesStay) {
  for (Json v : {Json(1.5), Json(true), Json(nullptr), Json(-3), Json("ok")}) {
    Json copy = v;
    scrub_value(copy);
    EXPECT_EQ(copy, v);
  }
}

TEST(Release, ComputedOnceForAllThreads) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &release_name(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, &release_name());
  EXPECT_EQ(release_name(), "QuorvellaAI@2.4.1");
}

}  // namespace
}  // namespace qxr::report
