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

// A reply may quote a token as it is, JSON-escaped or percent-encoded, and
// any bearer credential anywhere: every form leaves, the rest of the text
// stays.
TEST(Scrub, SecretsLeaveEveryFormAReplyMayQuote) {
  const std::vector<std::string> secrets = {"acc/t+k=\"q\"", "ref-0b5a83", "short"};
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"denied for Bearer acc/t+k=\"q\"", "denied for Bearer [scrubbed]"},
      {R"({"t":"acc/t+k=\"q\""})", R"({"t":"[scrubbed]"})"},
      {R"({"t":"acc\/t+k=\"q\""})", R"({"t":"[scrubbed]"})"},
      {"token=acc%2Ft%2Bk%3D%22q%22&x=1", "token=[scrubbed]&x=1"},
      {"token=acc%2ft%2bk%3d%22q%22", "token=[scrubbed]"},
      {"refresh ref-0b5a83, again ref-0b5a83", "refresh [scrubbed], again [scrubbed]"},
      {"a short word stays", "a short word stays"},
      {"x bearer\tabc.DEF_ghi-~+/== y", "x bearer\t[scrubbed] y"},
      {"<p>Authorization: BEARER zz9</p>", "<p>Authorization: BEARER [scrubbed]</p>"},
      {"forbearer abc", "forbearer abc"},
      {"Bearer", "Bearer"},
      {"Bearer  ", "Bearer  "},
  };
  for (const auto& c : cases) EXPECT_EQ(without_secrets(c.text, secrets), c.expected) << c.text;
}

// The report filter takes a bearer value out of every text it keeps.
TEST(Scrub, BearerValuesLeaveEveryTextOfAReport) {
  Event e;
  e.message = "denied for Bearer abc.def";
  e.extra =
      Json{{"error", "upstream said: Bearer abc.def"}, {"nested", Json::array({"bearer x1"})}};
  Breadcrumb crumb;
  crumb.message = "retry after Bearer t0k";
  e.breadcrumbs.push_back(crumb);
  e.tags = {{"why", "token Bearer q"}};
  Event out = scrub_event(e);
  EXPECT_EQ(out.message, "denied for Bearer [scrubbed]");
  EXPECT_EQ(out.extra, (Json{{"error", "upstream said: Bearer [scrubbed]"},
                             {"nested", Json::array({"bearer [scrubbed]"})}}));
  EXPECT_EQ(out.breadcrumbs[0].message, "retry after Bearer [scrubbed]");
  EXPECT_EQ(out.tags.at("why"), "token Bearer [scrubbed]");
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
