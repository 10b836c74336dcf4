#include "telemetry/scrub.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// Every \u escape of `text`'s bytes (ASCII only).
std::string all_unicode_escaped(const std::string& text) {
  std::string out;
  char escape[8];
  for (unsigned char c : text) {
    std::snprintf(escape, sizeof escape, "\\u%04X", c);
    out += escape;
  }
  return out;
}

// A server may echo a secret in any valid JSON escaping, percent-encoded
// in full or in part, in base64 at any alignment (the token alone or the
// whole Authorization header), with line breaks inside, or in several of
// these at once. Each form leaves whole; everything around it stays.
TEST(Scrub, SecretsLeaveInEveryEncodingAServerMayEcho) {
  const std::string token = "r3fr/sh+T0ken=";
  const std::vector<std::string> secrets = {token, "r3fr~sh?T0ken>>", "t\xC3\xB6k\xE2\x82\xACn-9",
                                            "key-\xF0\x9F\x98\x80-42", "short"};
  const SecretScrubber scrub(secrets);
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      // As it is, and with the blank that "+" stands for in a form.
      {"denied r3fr/sh+T0ken= here", "denied [scrubbed] here"},
      {"q=r3fr/sh T0ken=&x=1", "q=[scrubbed]&x=1"},
      // JSON escapes other than the writer's own.
      {R"({"t":"r3fr\/sh+T0ken="})", R"({"t":"[scrubbed]"})"},
      {R"({"t":"r3fr/sh\u002BT0ken="})", R"({"t":"[scrubbed]"})"},
      {R"({"t":"r3fr/sh\u002bT0ken\u003D"})", R"({"t":"[scrubbed]"})"},
      {R"({"t":")" + all_unicode_escaped(token) + R"("})", R"({"t":"[scrubbed]"})"},
      {R"({"t":"t\u00f6k\u20acn-9"})", R"({"t":"[scrubbed]"})"},
      {R"({"t":"key-\uD83D\uDE00-42"})", R"({"t":"[scrubbed]"})"},
      // Percent-escapes, in full, in part, in either case.
      {"q=r3fr%2Fsh%2BT0ken%3D&x=1", "q=[scrubbed]&x=1"},
      {"q=r3fr/sh%2BT0ken%3D&x=1", "q=[scrubbed]&x=1"},
      {"q=r3fr%2fsh%2bT0ken%3d", "q=[scrubbed]"},
      {"q=t%C3%B6k%E2%82%ACn-9", "q=[scrubbed]"},
      // One encoding inside another: a JSON text quoted in a JSON string, a
      // percent-encoded link in JSON.
      {R"({"body":"{\"token\":\"r3fr\\/sh\\u002BT0ken=\"}"})",
       R"({"body":"{\"token\":\"[scrubbed]\"}"})"},
      {R"({"u":"https://h/?t=r3fr%2Fsh\u002BT0ken%3D"})", R"({"u":"https://h/?t=[scrubbed]"})"},
      // Line breaks inside, as they are or escaped.
      {"<t>r3fr/sh\r\n+T0ken=</t>", "<t>[scrubbed]</t>"},
      {"<t>r3fr/\nsh+T0ken=</t>", "<t>[scrubbed]</t>"},
      {R"({"t":"r3fr/sh\r\n+T0ken="})", R"({"t":"[scrubbed]"})"},
      // Base64 at each of the three alignments, every character holding a
      // bit of the secret replaced.
      {"cjNmci9zaCtUMGtlbj0=", "[scrubbed]="},
      {"eHIzZnIvc2grVDBrZW49", "e[scrubbed]"},
      {"eHlyM2ZyL3NoK1Qwa2VuPQ==", "eH[scrubbed]=="},
      {"header QXV0aG9yaXphdGlvbjogQmVhcmVyIHIzZnIvc2grVDBrZW49DQo= echoed",
       "header QXV0aG9yaXphdGlvbjogQmVhcmVyI[scrubbed]DQo= echoed"},
      {"QXV0aG9yaXphdGlvbjogQmVhcmVyIHIzZnIvc2grV\r\nDBrZW49",
       "QXV0aG9yaXphdGlvbjogQmVhcmVyI[scrubbed]"},
      // Base64 whose "+" and "/" are URL-safe, JSON-escaped or
      // percent-encoded.
      {"eHIzZnJ+c2g/VDBrZW4+Pj8=", "e[scrubbed]8="},
      {"eHIzZnJ-c2g_VDBrZW4-Pj8=", "e[scrubbed]8="},
      {R"({"b":"eHIzZnJ+c2g\/VDBrZW4+Pj8="})", R"({"b":"e[scrubbed]8="})"},
      {"b=eHIzZnJ%2Bc2g%2FVDBrZW4%2BPj8%3D", "b=e[scrubbed]8%3D"},
      // What is not a secret stays: a part of one, another case, the
      // base64 of another text, a lone surrogate, a short word.
      {"r3fr/sh+T0ke is cut short", "r3fr/sh+T0ke is cut short"},
      {"R3FR/SH+T0KEN=", "R3FR/SH+T0KEN="},
      {"cjNmci9zaCtUMGtlbT0=", "cjNmci9zaCtUMGtlbT0="},
      {R"({"t":"\uD83D-42"})", R"({"t":"\uD83D-42"})"},
      {"a short word stays", "a short word stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.text), c.expected) << c.text;
}

// Secrets that overlap in a text leave as one replacement; a scrubber
// given no secret still takes bearer values out.
TEST(Scrub, OverlappingSecretsLeaveTogether) {
  const SecretScrubber scrub({"acc0-71c9e2", "71c9e2-ref0-0b5a83"});
  EXPECT_EQ(scrub("pair acc0-71c9e2-ref0-0b5a83 end"), "pair [scrubbed] end");
  EXPECT_EQ(SecretScrubber()("x Bearer abc.def"), "x Bearer [scrubbed]");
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
