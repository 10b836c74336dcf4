// The storage upload against the fake back end on loopback: the link
// request, the PUT to the signed link, and the failure table with its
// terminal flags.
#include "services/upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/time_scale.h"
#include "services/backend_session.h"

namespace qxr::services {
namespace {

using testing::read_file;
using testing::write_file;

class StorageUpload : public testing::BackendSession {
 protected:
  UploadResult<std::string> upload(const std::filesystem::path& file,
                                   std::optional<std::string> name = std::nullopt,
                                   std::string base = "") {
    if (base.empty()) base = backend_.service_url();
    auto r = upload_to_storage(session_, file, base, name);
    if (!r) scan(r.failure().message);
    return r;
  }
};

TEST_F(StorageUpload, PutsTheFileOnTheSignedLinkAndAnswersTheStoredName) {
  std::string content(300 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  write_file(dir_ / "meeting.mp4", content);

  auto r = upload(dir_ / "meeting.mp4", "remote name.mp4", backend_.service_url() + "//");
  ASSERT_TRUE(r) << r.failure().message;
  EXPECT_EQ(r.value(), "stored/remote name.mp4");

  auto links = backend_.requests("upload-link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["path"], "/storage/upload-link") << "trailing slashes dropped";
  EXPECT_EQ(links[0]["body"], R"({"fileName":"remote name.mp4"})");
  EXPECT_EQ(links[0]["headers"]["authorization"], "Bearer " + testing::kAccessToken);
  EXPECT_EQ(links[0]["headers"]["content-type"], "application/json");

  auto puts = backend_.requests("put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["host"].get<std::string>().rfind("storage.localhost:", 0), 0u);
  EXPECT_EQ(puts[0]["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(puts[0]["headers"]["content-length"], std::to_string(content.size()));
  EXPECT_FALSE(puts[0]["headers"].contains("authorization")) << "no bearer token to storage";
  EXPECT_TRUE(read_file(puts[0]["file"].get<std::string>()) == content) << "the bytes as on disk";

  EXPECT_TRUE(logged("requesting signed upload link from storage api"));
  EXPECT_TRUE(logged(std::to_string(content.size())));
  EXPECT_TRUE(logged("deadline_secs=900"));
  EXPECT_TRUE(logged("storage upload completed successfully"));
}

TEST_F(StorageUpload, ChoosesTheRemoteName) {
  write_file(dir_ / "own.wav", "x");
  write_file(dir_ / "empty.webm", "");
  struct Case {
    std::filesystem::path file;
    std::optional<std::string> given;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {dir_ / "own.wav", std::nullopt, "own.wav"},
      {dir_ / "own.wav", " \t\u3000", "own.wav"},  // Unicode blanks only
      {dir_ / "own.wav", " spaced ", " spaced "},  // used unchanged
      {dir_ / "empty.webm", "", "empty.webm"},     // an empty file goes up empty
  };
  for (const auto& c : cases) {
    backend_.reset();
    auto r = upload(c.file, c.given);
    ASSERT_TRUE(r) << r.failure().message;
    EXPECT_EQ(backend_.requests("upload-link")[0]["body"],
              json::compact(Json{{"fileName", c.sent}}));
    EXPECT_EQ(backend_.requests("put")[0]["bytes"], read_file(c.file).size());
  }
}

TEST_F(StorageUpload, FailsBeforeAnyTrafficOnBadInput) {
  write_file(dir_ / "a.mp4", "data");
  struct Case {
    std::string base;
    std::filesystem::path file;
    bool signed_in;
    std::string message;
    bool terminal;
  };
  const std::string port = std::to_string(backend_.port());
  const std::vector<Case> cases = {
      {"http://localhost:" + port, dir_ / "a.mp4", true,
       "Refusing upload to untrusted storage API URL: API URL must use https", false},
      {"https://example.com", dir_ / "a.mp4", true,
       "Refusing upload to untrusted storage API URL: API URL host is not on the allowlist", false},
      {"https://localhost.example:" + port, dir_ / "a.mp4", true,
       "Refusing upload to untrusted storage API URL: API URL host is not on the allowlist", false},
      {"", dir_ / "missing.mp4", true,
       "Recorded file does not exist: " + (dir_ / "missing.mp4").string(), true},
      // The token is read before the file is looked at.
      {"", dir_ / "missing.mp4", false, "No access token available", false},
  };
  for (const auto& c : cases) {
    if (!c.signed_in) session_.write()->access_token.reset();
    auto r = upload(c.file, std::nullopt, c.base);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.failure().message, c.message);
    EXPECT_EQ(r.failure().terminal, c.terminal) << c.message;
  }
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(StorageUpload, ClassifiesRefusedLinkRequestsAndUploads) {
  write_file(dir_ / "a.mp4", "data");
  struct Case {
    std::string route;
    Json reply;
    std::string message;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {"upload-link",
       {{"status", 404}, {"body", "no such bucket"}},
       "Upload link request failed (404 Not Found): no such bucket",
       true},
      {"upload-link", {{"status", 400}}, "Upload link request failed (400 Bad Request): ", true},
      {"upload-link",
       {{"status", 429}},
       "Upload link request failed (429 Too Many Requests): ",
       false},
      {"upload-link",
       {{"status", 408}},
       "Upload link request failed (408 Request Timeout): ",
       false},
      {"upload-link",
       {{"status", 503}},
       "Upload link request failed (503 Service Unavailable): ",
       false},
      {"upload-link",
       {{"status", 200}, {"body", R"({"data":{"link":"https://x"}})"}},
       "Failed to parse upload link response: error decoding response body (missing field "
       "`fileName`)",
       false},
      {"upload-link",
       {{"status", 200}, {"body", R"({"data":{"link":5,"fileName":"f"}})"}},
       "Failed to parse upload link response: error decoding response body (invalid type: integer "
       "`5`, expected a string)",
       false},
      {"put",
       {{"status", 403}, {"body", "Request has EXPIRED"}},
       "Upload to signed URL failed (403 Forbidden): Request has EXPIRED",
       false},
      {"put",
       {{"status", 403}, {"body", "AccessDenied"}},
       "Upload to signed URL failed (403 Forbidden): AccessDenied",
       true},
      {"put",
       {{"status", 401}, {"body", "no"}},
       "Upload to signed URL failed (401 Unauthorized): no",
       true},
      {"put",
       {{"status", 401}, {"body", "link expired"}},
       "Upload to signed URL failed (401 Unauthorized): link expired",
       false},
      {"put",
       {{"status", 500}},
       "Upload to signed URL failed (500 Internal Server Error): ",
       false},
  };
  for (const auto& c : cases) {
    backend_.reset();
    backend_.script(c.route, Json::array({c.reply}));
    auto r = upload(dir_ / "a.mp4");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.failure().message, c.message);
    EXPECT_EQ(r.failure().terminal, c.terminal) << c.message;
  }
}

TEST_F(StorageUpload, ExtraKeysOfTheLinkReplyAreIgnored) {
  write_file(dir_ / "a.mp4", "data");
  // The link of a first, unscripted request, reused in a reply with extras.
  ASSERT_TRUE(upload(dir_ / "a.mp4"));
  std::string link = backend_.requests("upload-link")[0]["link"];
  backend_.script(
      "upload-link",
      Json::array({{{"body", Json{{"data", {{"link", link}, {"fileName", "kept"}, {"x", 1}}},
                                  {"extra", true}}}}}));
  auto r = upload(dir_ / "a.mp4");
  ASSERT_TRUE(r) << r.failure().message;
  EXPECT_EQ(r.value(), "kept");
}

TEST_F(StorageUpload, ResendsTheLinkRequestWithARefreshedTokenAfterA401) {
  write_file(dir_ / "a.mp4", "data");
  backend_.script("upload-link", Json::array({{{"status", 401}}}));
  auto r = upload(dir_ / "a.mp4");
  ASSERT_TRUE(r) << r.failure().message;
  auto links = backend_.requests("upload-link");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0]["headers"]["authorization"], "Bearer " + testing::kAccessToken);
  EXPECT_EQ(links[1]["headers"]["authorization"], "Bearer acc-fresh-1");
  EXPECT_EQ(backend_.requests("refresh").size(), 1u);
  EXPECT_EQ(backend_.requests("put").size(), 1u);

  // A second 401 after the refresh ends the attempt.
  backend_.script("upload-link", Json::array({{{"status", 401}}, {{"status", 401}}}));
  auth::forget_last_refresh();
  auto again = upload(dir_ / "a.mp4");
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.failure().message,
      "Failed to request upload link: Request failed after token refresh: still unauthorized");
  EXPECT_FALSE(again.failure().terminal);
}

TEST_F(StorageUpload, AFileThatCannotBeReadFailsBeforeThePut) {
  std::filesystem::create_directories(dir_ / "folder.mp4");
  auto r = upload(dir_ / "folder.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure().message,
            "Failed to read local file for upload: Is a directory (os error 21)");
  EXPECT_FALSE(r.failure().terminal);
  EXPECT_EQ(backend_.requests("upload-link").size(), 1u);
  EXPECT_TRUE(backend_.requests("put").empty());
}

// The PUT's time limit is the link's validity (at least 60 seconds): a
// storage host that stops reading mid-body fails the upload after it, as a
// transport failure that names the link without its signature.
TEST_F(StorageUpload, AStalledPutFailsAtTheLinksDeadline) {
  write_file(dir_ / "big.mp4", std::string(8 << 20, 'v'));
  backend_.settings({{"expires", "30"}});  // clamped to 60 seconds
  backend_.script("put", Json::array({{{"stall_after_bytes", 1 << 20}, {"stall_ms", 90000}}}));
  auto start = std::chrono::steady_clock::now();
  auto r = upload(dir_ / "big.mp4");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.failure().terminal);
  EXPECT_EQ(r.failure().message.rfind("Failed to upload to signed URL: ", 0), 0u)
      << r.failure().message;
  EXPECT_NE(r.failure().message.find("storage.localhost"), std::string::npos)
      << "the link is named, without its query: " << r.failure().message;
  EXPECT_EQ(r.failure().message.find("X-Goog"), std::string::npos) << r.failure().message;
  EXPECT_GE(took, std::chrono::seconds(59));
  EXPECT_LT(took, std::chrono::seconds(60) + testing::scaled(std::chrono::seconds(20)));
}

// An upload is the same request or nothing: a redirect of the PUT is never
// followed as another request (a 303 would turn it into a GET whose 200 says
// nothing of the file), and a 307/308 would have to send the file again.
TEST_F(StorageUpload, ARedirectIsAFailureThatNamesItsStatus) {
  write_file(dir_ / "a.mp4", std::string(64 * 1024, 'r'));
  const std::string landing = backend_.service_url() + "/_fake/landing";
  struct Case {
    std::string route;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"put", 303, "Upload to signed URL failed (303 See Other): redirect not followed"},
      {"put", 302, "Upload to signed URL failed (302 Found): redirect not followed"},
      {"put", 307, "Upload to signed URL failed (307 Temporary Redirect): redirect not followed"},
      {"put", 308, "Upload to signed URL failed (308 Permanent Redirect): redirect not followed"},
      {"upload-link", 303, "Upload link request failed (303 See Other): redirect not followed"},
      {"upload-link", 302, "Upload link request failed (302 Found): redirect not followed"},
  };
  for (const auto& c : cases) {
    backend_.reset();
    backend_.script(c.route, Json::array({{{"status", c.status}, {"location", landing}}}));
    auto r = upload(dir_ / "a.mp4");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.failure().message, c.message);
    EXPECT_FALSE(r.failure().terminal) << c.message;
    EXPECT_TRUE(backend_.requests("landing").empty()) << c.message;
  }
}

// A 200 counts only when every byte of the file went up.
TEST_F(StorageUpload, AnAnswerBeforeTheWholeFileIsAFailure) {
  const std::size_t size = 32u << 20;
  write_file(dir_ / "big.mp4", std::string(size, 'b'));
  backend_.script("put", Json::array({{{"early", true}}}));
  auto r = upload(dir_ / "big.mp4");
  ASSERT_FALSE(r) << "the server stored nothing";
  EXPECT_FALSE(r.failure().terminal);
  const std::string& m = r.failure().message;
  const std::string early =
      "Upload to signed URL failed (200 OK): the server answered before the "
      "whole file was sent (";
  EXPECT_TRUE(m.rfind(early, 0) == 0 || m.rfind("Failed to upload to signed URL: ", 0) == 0) << m;
  if (m.rfind(early, 0) == 0) {
    EXPECT_NE(m.find(" of " + std::to_string(size) + " bytes)"), std::string::npos) << m;
  }
}

// The store's answer is the proof of delivery: a 2xx whose stored size or
// checksum (x-goog-hash: its crc32c=, or its md5= where it names no crc32c)
// differs from what was read of the file is a failure worth repeating.
// Where it names neither, the whole body having gone out is enough.
TEST_F(StorageUpload, CountsOnlyWhatTheStoreSaysItHolds) {
  std::string content(256 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 97);
  write_file(dir_ / "m.mp4", content);
  const std::string failed = "Upload to signed URL failed (200 OK): ";
  struct Case {
    Json reply;
    std::optional<std::string> failure;  // a part of the failure text
  };
  const std::vector<Case> cases = {
      {Json::object(), std::nullopt},
      {{{"hash", "md5"}}, std::nullopt},
      {{{"hash", "crc32c"}, {"stored_length", false}}, std::nullopt},
      {{{"hash", "none"}, {"stored_length", false}}, std::nullopt},
      {{{"store_bytes", 1024}}, failed + "the store holds 1024 of 262144 bytes"},
      {{{"store_bytes", 1024}, {"stored_length", false}},
       failed + "the store's crc32c of the file ("},
      {{{"store_bytes", 1024}, {"stored_length", false}, {"hash", "crc32c"}},
       failed + "the store's crc32c of the file ("},
      {{{"store_bytes", 1024}, {"stored_length", false}, {"hash", "md5"}},
       failed + "the store's md5 of the file ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    backend_.reset();
    backend_.script("put", Json::array({c.reply}));
    auto r = upload(dir_ / "m.mp4");
    ASSERT_EQ(backend_.requests("put").size(), 1u);
    EXPECT_EQ(backend_.requests("put")[0]["bytes"], content.size()) << "the whole body went out";
    if (!c.failure) {
      EXPECT_TRUE(r) << r.failure().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure().message.rfind(*c.failure, 0), 0u) << r.failure().message;
    EXPECT_FALSE(r.failure().terminal);
    EXPECT_EQ(read_file(dir_ / "m.mp4"), content);
  }
}

// A store that names only an MD5: the file is read again for it, and a
// file rewritten in place after it was sent cannot prove what was stored.
TEST_F(StorageUpload, AnMd5OnlyStoreIsCheckedAgainstTheBytesSent) {
  std::string content(3u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 89);
  write_file(dir_ / "m.mp4", content);
  backend_.script("put", Json::array({{{"hash", "md5"}}}));
  auto r = upload(dir_ / "m.mp4");
  ASSERT_TRUE(r) << r.failure().message;

  backend_.reset();
  backend_.script("put", Json::array({{{"hash", "md5"}, {"gate", "put"}}}));
  UploadResult<std::string> held = UploadFailure{"not run"};
  std::thread uploader([&] { held = upload(dir_ / "m.mp4"); });
  ASSERT_TRUE(backend_.wait_held("put"));
  std::string other = content;
  other[content.size() / 2] ^= 1;
  {
    std::FILE* out = std::fopen((dir_ / "m.mp4").c_str(), "r+b");
    ASSERT_NE(out, nullptr);
    std::fwrite(other.data(), 1, other.size(), out);
    std::fclose(out);
  }
  backend_.open_gate("put");
  uploader.join();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.failure().message,
            "Upload to signed URL failed (200 OK): the store's md5 of the file cannot be checked: "
            "the local file changed after it was sent");
  EXPECT_FALSE(held.failure().terminal);
}

// A signed link in the clear would carry its signature and the recording
// unencrypted: refused before anything is sent to it, for a person to look at.
TEST_F(StorageUpload, APlainHttpLinkIsRefusedBeforeThePut) {
  write_file(dir_ / "a.mp4", "data");
  const std::string place =
      "http://storage.localhost:" + std::to_string(backend_.port()) + "/bucket/1-a";
  const std::string link = place + "?X-Goog-Expires=900&X-Goog-Signature=c1ear5ecret";
  backend_.script("upload-link",
                  Json::array({{{"body", Json{{"data", {{"link", link}, {"fileName", "f"}}}}}}}));
  auto r = upload(dir_ / "a.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure().message,
            "Refusing upload to a signed URL that does not use https: " + place);
  EXPECT_TRUE(r.failure().terminal);
  EXPECT_TRUE(backend_.requests("put").empty());
}

TEST(LinkQuery, IsRemovedInEveryFormTheLinkCanTake) {
  const std::string link =
      "https://storage.localhost:1/b/o?X-Goog-Expires=60&X-Goog-Signature=ab cd";
  // The parser percent-encodes the blank in the query.
  const std::string href =
      "https://storage.localhost:1/b/o?X-Goog-Expires=60&X-Goog-Signature=ab%20cd";
  EXPECT_EQ(without_link_query("error sending request for url (" + link + ")", link),
            "error sending request for url (https://storage.localhost:1/b/o)");
  EXPECT_EQ(
      without_link_query("(" + href + ") body: X-Goog-Expires=60&X-Goog-Signature=ab cd", link),
      "(https://storage.localhost:1/b/o) body: ");
  EXPECT_EQ(without_link_query("plain text", "https://h/o"), "plain text");
}

// A reply may list the link's parameters in another order (a canonical
// request, sorted), or quote a value alone, encoded or decoded.
TEST(LinkQuery, ParameterValuesLeaveInAnyOrder) {
  const std::string link =
      "https://storage.localhost:1/b/o?X-Goog-Credential=fake%2Fauto&X-Goog-Expires=60"
      "&X-Goog-Signature=0123abcd";
  EXPECT_EQ(without_link_query("<Q>X-Goog-Signature=0123abcd&X-Goog-Expires=60&X-Goog-Credential="
                               "fake%2Fauto</Q> sig 0123abcd cred fake/auto",
                               link),
            "<Q>[scrubbed]&[scrubbed]&[scrubbed]</Q> sig [scrubbed] cred [scrubbed]");
}

// A back end (or a proxy before it) that echoes the request: the failure
// text keeps what went wrong, without the session's tokens in any form.
TEST_F(StorageUpload, AnEchoedRequestLeavesNoTokenInTheFailure) {
  write_file(dir_ / "a.mp4", "data");
  const std::string echo = "denied for {authorization} (refresh " + testing::kRefreshToken + ")";
  backend_.script("upload-link", Json::array({{{"status", 403}, {"body", echo}}}));
  auto r = upload(dir_ / "a.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure().message,
            "Upload link request failed (403 Forbidden): denied for Bearer [scrubbed] (refresh "
            "[scrubbed])");
}

// A refusal may echo the request's secrets in any encoding, and at any
// place of a long body: the failure text (and every log line and event, as
// the fixture checks) shows none of them, not even the first part of one
// that runs across the length a reply is quoted to.
TEST_F(StorageUpload, ARefusalQuotesNoSecretInAnyEncoding) {
  write_file(dir_ / "a.mp4", "data");
  const std::string filler(495, 'x');
  struct Case {
    std::string route;
    std::string body;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"upload-link",
       testing::echoed_in_encodings(testing::kAccessToken) + " / " +
           testing::echoed_in_encodings(testing::kRefreshToken),
       "Upload link request failed (403 Forbidden): seen "},
      {"upload-link", filler + testing::kAccessToken + " and more",
       "Upload link request failed (403 Forbidden): xxx"},
      {"put", testing::echoed_in_encodings(testing::kAccessToken),
       "Upload to signed URL failed (403 Forbidden): seen "},
      // The link's signature first, where the cut falls inside it.
      {"put", std::string(480, 'x') + "{query_reversed}",
       "Upload to signed URL failed (403 Forbidden): xxx"},
  };
  for (const auto& c : cases) {
    backend_.reset();
    backend_.script(c.route, Json::array({{{"status", 403}, {"body", c.body}}}));
    auto r = upload(dir_ / "a.mp4");
    ASSERT_FALSE(r);
    const std::string& message = r.failure().message;
    EXPECT_EQ(message.rfind(c.starts, 0), 0u) << message;
    EXPECT_NE(message.find("[scr"), std::string::npos) << message;
    for (const std::string part : {"acc0", "ref0", "X-Goog-Signature", "X-Goog-Si"})
      EXPECT_EQ(message.find(part), std::string::npos) << part << " in " << message;
  }
}

}  // namespace
}  // namespace qxr::services
