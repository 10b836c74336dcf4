// The summary service client against the fake back end: the multipart form,
// the reply records and the failure table with its terminal flags.
#include "services/summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/files.h"
#include "services/backend_session.h"

namespace qxr::services {
namespace {

using testing::read_file;
using testing::write_file;

// Each upload goes through upload_to_summarize_api with the fixture's session, and a failed
// result's message is passed to scan before the result is returned, so every failure text in these
// tests goes through that check without each test asking for it.
class SummaryUpload : public testing::BackendSession {
 protected:
  // An empty base means the fake back end's own service URL; any other base, such as one with a
  // trailing slash or a plain http address, is passed through as given.
  UploadResult<StatusConvert> upload(const std::filesystem::path& file, std::string base = "") {
    if (base.empty()) base = backend_.service_url();
    auto r = upload_to_summarize_api(session_, file, base);
    if (!r) scan(r.failure().message);
    return r;
  }
  // Byte i of the content is i % 253, so a 4096-byte file runs 0..252 and starts over; size 0
  // gives an empty file, which the refusal test needs.
  std::filesystem::path recording(const std::string& name, std::size_t size = 4096) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i % 253);
    write_file(dir_ / name, content);
    return dir_ / name;
  }
};

TEST_F(SummaryUpload, PostsTheFileAsTheOnePartOfAForm) {
  auto file = recording("Team Sync.MP4", 200000);
  // The base ends in a slash, yet the recorded path below must still be exactly /summary.
  auto r = upload(file, backend_.service_url() + "/");
  ASSERT_TRUE(r) << r.failure().message;
  EXPECT_TRUE(r.value().is_converting);
  EXPECT_EQ(r.value().tracking_key, "trk-1");

  auto posts = backend_.requests("summary");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["path"], "/summary");
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer " + testing::kAccessToken);
  // Only the prefix is compared; the boundary that follows it is not checked.
  EXPECT_EQ(posts[0]["headers"]["content-type"].get<std::string>().rfind(
                "multipart/form-data; boundary=", 0),
            0u);
  ASSERT_EQ(posts[0]["parts"].size(), 1u);
  const Json& part = posts[0]["parts"][0];
  EXPECT_EQ(part["name"], "file");
  EXPECT_EQ(part["filename"], "Team Sync.MP4");
  EXPECT_EQ(part["content_type"], "video/mp4");
  // The fake records where it stored the part, and that copy must equal the 200000-byte recording
  // byte for byte.
  EXPECT_TRUE(read_file(part["file"].get<std::string>()) == read_file(file));
  EXPECT_TRUE(logged("uploading recording: mime=video/mp4, kind=video"));
  EXPECT_TRUE(logged("summarize response: is_converting=true"));
}

TEST_F(SummaryUpload, ResendsTheWholeFormWithARefreshedTokenAfterA401) {
  auto file = recording("call.wav", 70000);
  // Only the first post is scripted to answer 401; the upload succeeds only if the resent form is
  // accepted.
  backend_.script("summary", Json::array({{{"status", 401}}}));
  auto r = upload(file);
  ASSERT_TRUE(r) << r.failure().message;
  auto posts = backend_.requests("summary");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["headers"]["authorization"], "Bearer acc-fresh-1");
  for (const auto& post : posts) {
    ASSERT_EQ(post["parts"].size(), 1u);
    // Both posts carry all 70000 bytes, so the resend builds the form from the file again rather
    // than from what the first post consumed.
    EXPECT_EQ(post["parts"][0]["bytes"], 70000) << "each send reads the file afresh";
    EXPECT_EQ(post["parts"][0]["content_type"], "audio/wav");
  }
}

// Empty, 11-byte and missing files fail as terminal before any request is made; 12 bytes is
// accepted, so the size floor lies between the two.
TEST_F(SummaryUpload, RefusesFilesThatCannotBeValidBeforeSending) {
  struct Case {
    std::filesystem::path file;
    std::string message;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {recording("empty.mp4", 0), "File is empty: " + (dir_ / "empty.mp4").string(), true},
      {recording("tiny.mp4", 11), "File too small to be valid: 11 bytes", true},
      {dir_ / "gone.mp4", "File does not exist: " + (dir_ / "gone.mp4").string(), true},
  };
  for (const auto& c : cases) {
    auto r = upload(c.file);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.failure().message, c.message);
    EXPECT_EQ(r.failure().terminal, c.terminal);
  }
  // No case reached the network: the fake recorded no request of any kind.
  EXPECT_TRUE(backend_.requests().empty());
  // An empty file is refused before any read is logged.
  EXPECT_FALSE(logged("read 0 bytes")) << "no size line for an empty file";

  ASSERT_TRUE(upload(recording("twelve.mp4", 12))) << "12 bytes are sent";

  // A plain http base is refused by URL before anything is sent, and the refusal is not terminal,
  // unlike the file checks above.
  auto refused = upload(recording("a.mp4"), "http://localhost:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().message,
            "Refusing upload to untrusted summarize API URL: API URL must use https");
  EXPECT_FALSE(refused.failure().terminal);
}

TEST_F(SummaryUpload, ReadsTheServicesAnswers) {
  auto file = recording("a.mp4");
  struct Case {
    Json reply;
    std::string message;  // empty: success with key "k1"
    bool terminal = false;
  };
  // Wraps a statusConvert object in the data envelope the service replies with.
  auto status_convert = [](Json sc) { return Json{{"data", {{"statusConvert", sc}}}}; };
  // Only the fourth case succeeds. failed with no message gives the default text, while an empty
  // message stays empty. 403 trims code and error and is terminal; 429 and 503 give the same text
  // but are retried. A blank code drops the API_CODE form (404), and a blank error under a code
  // takes the status's default text (400).
  const std::vector<Case> cases = {
      {{{"body", status_convert({{"failed", true}})}},
       "API_ERROR:An error occurred while processing your recording"},
      {{{"body", status_convert({{"failed", true}, {"message", ""}})}}, "API_ERROR:"},
      {{{"body", status_convert({{"failed", false}, {"message", "still busy"}})}},
       "API_ERROR:still busy"},
      {{{"body", status_convert({{"isConverting", true},
                                 {"trackingKey", "k1"},
                                 {"message", "m"},
                                 {"failed", false}})}},
       ""},
      // The reader's "last read" is the reply cut where it stopped: not quoted.
      {{{"body", "not json"}},
       "Failed to decode summarize API response (8 bytes): parse error at line 1, column 2: syntax "
       "error while parsing value - invalid literal"},
      {{{"status", 403}, {"body", Json{{"code", "  E42 "}, {"error", " no access "}}}},
       "API_CODE:E42:no access",
       true},
      {{{"status", 429}, {"body", Json{{"code", "E42"}, {"error", "no access"}}}},
       "API_CODE:E42:no access"},
      {{{"status", 503}, {"body", Json{{"code", "E42"}, {"error", "no access"}}}},
       "API_CODE:E42:no access"},
      {{{"status", 404}, {"body", Json{{"code", "  "}, {"error", "x"}}}},
       "Summarize API upload failed: Endpoint not found. Please check the API URL configuration."},
      {{{"status", 400}, {"body", Json{{"code", "C7"}, {"error", " "}}}},
       "API_CODE:C7:Bad request. Please verify the file and parameters.",
       true},
      {{{"status", 502}}, "Summarize API upload failed: Request failed."},
      {{{"status", 413}, {"body", "<html>"}},
       "Summarize API upload failed: File too large. Please try a smaller file."},
  };
  for (const auto& c : cases) {
    // Each case scripts a single reply, so no case sees another's answer.
    backend_.script("summary", Json::array({c.reply}));
    auto r = upload(file);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.failure().message;
      EXPECT_EQ(r.value().tracking_key, "k1");
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.failure().message, c.message);
    // Only the 403 and 400 cases are terminal.
    EXPECT_EQ(r.failure().terminal, c.terminal) << c.message;
  }
}

// The ending is lower-cased first; .mov, .mkv, unknown endings and names with no dot all fall back
// to video/mp4, and a bare "wav" is not an ending.
TEST(SummaryMime, FollowsTheLowerCasedEnding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.MP4", "video/mp4"},         {"a.mov", "video/mp4"}, {"a.mkv", "video/mp4"},
      {"a.WEBM", "video/webm"},       {"a.wav", "audio/wav"}, {"a.m4a", "audio/mp4"},
      {"a.aac", "audio/mp4"},         {"a.mp3", "audio/mp4"}, {"a.Opus", "audio/mp4"},
      {"a.txt", "video/mp4"},         {"noext", "video/mp4"}, {"wav", "video/mp4"},
      {"recording.wav", "audio/wav"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(summary_mime(name).mime, mime) << name;
  // webm is the one ending whose kind is reported as ambiguous.
  EXPECT_STREQ(summary_mime("x.webm").kind, "ambiguous(webm)");
}

// The limit is 1800 seconds plus one per whole 64 KiB, capped at 14400: 104857600 bytes is 1600
// blocks, giving 3400; 825753600 bytes is 12600 blocks, reaching the cap exactly; 65535 bytes is
// still 0 blocks.
TEST(SummaryTimeLimit, GrowsOneSecondPer64KiBUpToFourHours) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 1800},         {65535, 1800},      {65536, 1801},
      {104857600, 3400}, {825753600, 14400}, {5000000000ULL, 14400},
  };
  for (const auto& [size, secs] : cases) EXPECT_EQ(summary_time_limit_secs(size), secs) << size;
}

// The code sits between the first two colons and the rest, trimmed, is the message; an empty code,
// a blank message or no second colon returns no code and the whole text unchanged.
TEST(ParseApiCode, SplitsCodeAndMessage) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"API_CODE:E42: no access ", "E42", "no access"},
      {"API_CODE:E1:a:b:c", "E1", "a:b:c"},
      {"API_CODE: E1 :m", " E1 ", "m"},  // the code is not trimmed
      {"API_CODE::message", std::nullopt, "API_CODE::message"},
      {"API_CODE:E1:   ", std::nullopt, "API_CODE:E1:   "},
      {"API_CODE:E1", std::nullopt, "API_CODE:E1"},
      {"API_CODE:", std::nullopt, "API_CODE:"},
      {"API_ERROR:x", std::nullopt, "API_ERROR:x"},
      {"plain", std::nullopt, "plain"},
  };
  for (const auto& c : cases) {
    auto [code, message] = parse_api_code(c.text);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
}

// The event record nests only isConverting and trackingKey under statusConvert.
TEST(SummaryEventData, IsTheSummaryDataRecord) {
  EXPECT_EQ(json::compact(summary_event_data({true, "t-1"})),
            R"({"statusConvert":{"isConverting":true,"trackingKey":"t-1"}})");
  EXPECT_EQ(processing_error_message(std::nullopt),
            "An error occurred while processing your recording");
  // An empty message is kept as empty, matching the bare "API_ERROR:" answer above.
  EXPECT_EQ(processing_error_message(""), "");
}

// The summary POST is the same request or nothing: a 302/303 would turn it
// into a GET whose answer is not the service's (with the bearer token sent
// along), and a 307 would have to send the file a second time.
TEST_F(SummaryUpload, ARedirectIsAFailureThatNamesItsStatus) {
  auto file = recording("call.mp4", 70000);
  const std::string landing = backend_.service_url() + "/_fake/landing";
  struct Case {
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {302, "Summarize API upload failed (302 Found): redirect not followed"},
      {303, "Summarize API upload failed (303 See Other): redirect not followed"},
      {307, "Summarize API upload failed (307 Temporary Redirect): redirect not followed"},
  };
  for (const auto& c : cases) {
    // Reset clears the previous case's requests, so the landing check below looks at this case
    // alone.
    backend_.reset();
    backend_.script("summary", Json::array({{{"status", c.status}, {"location", landing}}}));
    auto r = upload(file);
    // The upload must fail, not succeed with whatever the landing URL would answer.
    ASSERT_FALSE(r) << c.message << " answered " << r.value().tracking_key;
    EXPECT_EQ(r.failure().message, c.message);
    // Redirects are retried later, never terminal.
    EXPECT_FALSE(r.failure().terminal) << c.message;
    // The fake records a landing request only if the client followed the Location header.
    EXPECT_TRUE(backend_.requests("landing").empty()) << c.message;
  }
}

TEST_F(SummaryUpload, AnAnswerBeforeTheWholeFileIsAFailure) {
  // A 32 MiB body gives the scripted early answer time to arrive while the file is still being
  // sent.
  auto file = recording("big.mp4", 32u << 20);
  backend_.script("summary", Json::array({{{"early", true}}}));
  auto r = upload(file);
  ASSERT_FALSE(r) << "answered " << r.value().tracking_key;
  EXPECT_FALSE(r.failure().terminal);
  const std::string& m = r.failure().message;
  // Either failure text is accepted: the one naming the early 200 answer or the generic send
  // failure.
  EXPECT_TRUE(m.rfind("Summarize API upload failed (200 OK): the server answered before the whole "
                      "file was sent (",
                      0) == 0 ||
              m.rfind("Failed to upload file to summarize API: ", 0) == 0)
      << m;
}

// A file that changes size while its part is sent would make a form that
// disagrees with its own length: the send fails instead.
TEST_F(SummaryUpload, AFileThatChangesSizeMidBodyFailsTheSend) {
  const std::size_t size = 32u << 20;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const std::vector<Case> cases = {
      {"truncated",
       [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 2u << 20); }},
      {"grown",
       [size](const std::filesystem::path& f) { std::filesystem::resize_file(f, size + 4096); }},
  };
  for (const auto& c : cases) {
    backend_.reset();
    auto file = recording("changing.mp4", size);
    // The service stops reading after 1 MiB; meanwhile the file changes.
    backend_.script("summary", Json::array({{{"stall_after_bytes", 1 << 20}, {"stall_ms", 4000}}}));
    // The thread polls every 10 ms until the fake has recorded the summary request, giving up
    // after 60 s, then truncates the file to 2 MiB or grows it by 4096 bytes.
    std::thread changer([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (backend_.requests("summary").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c.change(file);
    });
    auto r = upload(file);
    // Joined before any assertion: the lambda captures c and file by reference, and a thread
    // destroyed while still joinable would end the process.
    changer.join();
    ASSERT_FALSE(r) << c.name << " answered " << r.value().tracking_key;
    EXPECT_FALSE(r.failure().terminal) << c.name;
    EXPECT_EQ(r.failure().message.rfind("Failed to upload file to summarize API: ", 0), 0u)
        << c.name << ": " << r.failure().message;
    // The failure must name the local file as the cause, not only report a failed send.
    EXPECT_NE(r.failure().message.find("the local file"), std::string::npos)
        << c.name << ": " << r.failure().message;
  }
}

// The service's answers may echo the request's token in any encoding:
// neither the failure text nor any log line (the decoder's complaint about
// a 2xx body at debug level included; the fixture checks every line) shows
// it, not even the part before a line break where the reader stopped, or
// before the length a text is quoted to.
TEST_F(SummaryUpload, NoSecretInAnyEncodingReachesTheFailureOrTheLog) {
  auto file = recording("a.mp4");
  // Both tokens, each echoed in several encodings, form one string that the cases plant in flags,
  // messages and codes.
  const std::string echoed = testing::echoed_in_encodings(testing::kAccessToken) + " / " +
                             testing::echoed_in_encodings(testing::kRefreshToken);
  // Unlike the table above, this builds the body as compact text so that a raw line break can be
  // spliced into it.
  auto status_convert = [](Json sc) {
    return json::compact(Json{{"data", {{"statusConvert", sc}}}});
  };
  struct Case {
    int status;
    std::string body;
    std::string starts;
  };
  // The third case pads the message with 495 x's so the token falls at the length where quoted
  // text is cut; the last two place the echo in the error and in the code.
  const std::vector<Case> cases = {
      // A string where a flag belongs: the reader quotes the string.
      {200, status_convert({{"isConverting", echoed}, {"trackingKey", "k"}}),
       "Failed to decode summarize API response ("},
      // A raw line break inside the token: the reader stops there.
      {200,
       R"({"data":{"statusConvert":{"message":"denied )" + testing::kAccessToken.substr(0, 7) +
           "\r\n" + testing::kAccessToken.substr(7) + R"("}}})",
       "Failed to decode summarize API response ("},
      {200,
       status_convert(
           {{"failed", true}, {"message", std::string(495, 'x') + testing::kAccessToken + echoed}}),
       "API_ERROR:xxx"},
      {403, json::compact(Json{{"code", "E9"}, {"error", echoed}}), "API_CODE:E9:seen "},
      {400, json::compact(Json{{"code", echoed}, {"error", "no"}}), "API_CODE:seen "},
  };
  for (const auto& c : cases) {
    backend_.script("summary", Json::array({{{"status", c.status}, {"body", c.body}}}));
    auto r = upload(file);
    ASSERT_FALSE(r) << c.body;
    const std::string& message = r.failure().message;
    EXPECT_EQ(message.rfind(c.starts, 0), 0u) << message;
    // Neither marker may appear in the failure text or in any captured log line, whatever the
    // case.
    for (const std::string part : {"acc0", "ref0"}) {
      EXPECT_EQ(message.find(part), std::string::npos) << part << " in " << message;
      EXPECT_FALSE(logged(part)) << part << " logged for " << c.body;
    }
  }
  // At least one 2xx body was logged as undecodable, so the log search above did reach those
  // lines.
  EXPECT_TRUE(logged("failed to parse summarize api response as JSON: "));
}

}  // namespace
}  // namespace qxr::services
