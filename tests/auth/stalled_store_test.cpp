// A Secret Service that never gets anything done, on a bus of this test's
// own: "silent" answers no call, "prompt" answers like a locked keyring and
// hands every write an unlock prompt that never completes (the library does
// not give up on that one even when cancelled). The driver runs with a short
// time limit for every store call; start-up and the session commands must
// stay within it, and no reader of the session may wait for the store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "auth/private_secret_service.h"
#include "fixtures/drive.h"
#include "fixtures/files.h"

namespace qxr::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using testing::call_line;
using testing::DriveProcess;
using testing::PrivateSecretService;

constexpr auto kLimit = 500ms;
// What a start of the driver costs besides the store.
constexpr auto kSlack = 1500ms;

Json headers_for(const std::string& token) {
  return Json{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

testing::DriveOptions options_for(const PrivateSecretService& service) {
  auto options = service.drive_options();
  options.env["QXR_TEST_SECRET_STORE_LIMIT_MS"] = std::to_string(kLimit.count());
  return options;
}

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto i = haystack.find(needle); i != std::string::npos; i = haystack.find(needle, i + 1))
    ++n;
  return n;
}

TEST(StalledStore, StartUpWaitsForTheStoreAtMostItsReadLimit) {
  struct Case {
    std::string mode;
    bool legacy_file;
  };
  const std::vector<Case> cases = {
      {"silent", false}, {"silent", true}, {"prompt", false}, {"prompt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.legacy_file ? " with a legacy file" : ""));
    PrivateSecretService service;
    ASSERT_TRUE(service.bus_up());
    ASSERT_TRUE(service.start_stalled(c.mode));
    if (c.legacy_file)
      testing::write_file(service.legacy_file(), R"({"access_token":"stalled-legacy"})");

    auto started = Clock::now();
    DriveProcess drive(options_for(service));
    drive.send(call_line("get_auth_headers", {}, 1));
    ASSERT_TRUE(drive.wait_replies(1, 5s)) << drive.so_far().out;
    EXPECT_LT(Clock::now() - started, kLimit + kSlack);
    auto result = drive.wait();
    ASSERT_NE(result.reply(1), nullptr) << result.out;
    EXPECT_EQ(result.reply(1)->value(), c.legacy_file ? headers_for("stalled-legacy") : Json());
    if (c.legacy_file) {
      EXPECT_TRUE(fs::exists(service.legacy_file())) << "not stored: kept";
    }
  }
}

TEST(StalledStore, SessionCommandsAnswerWithinTheLimitAndReadersNeverWait) {
  for (const std::string mode : {"silent", "prompt"}) {
    SCOPED_TRACE(mode);
    PrivateSecretService service;
    ASSERT_TRUE(service.bus_up());
    ASSERT_TRUE(service.start_stalled(mode));
    DriveProcess drive(options_for(service));
    drive.send(call_line("get_auth_headers", {}, 0));
    ASSERT_TRUE(drive.wait_replies(1, 5s));

    // The save waits for the store; readers sent while it waits do not (the
    // first of them may run before the session has changed).
    drive.send(call_line("update_auth_tokens", {{"accessToken", "stalled-a"}}, 1));
    std::size_t answered = 1;
    bool seen = false;
    for (int i = 0; i < 10 && !seen; ++i) {
      drive.send(call_line("get_auth_headers", {}, "read-" + std::to_string(i)));
      ASSERT_TRUE(drive.wait_replies(++answered, kLimit / 2)) << "a reader waited for the store";
      const auto& reply = drive.so_far().replies.back();
      ASSERT_EQ(reply.id, Json("read-" + std::to_string(i))) << "the save answered first";
      seen = reply.value() == headers_for("stalled-a");
      if (!seen) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(seen);
    ASSERT_TRUE(drive.wait_replies(++answered, kLimit + kSlack));

    // A store whose thread is stuck for good still answers each later call
    // within its limit.
    auto sent = Clock::now();
    drive.send(call_line("update_auth_tokens", {{"accessToken", "stalled-b"}}, 3));
    ASSERT_TRUE(drive.wait_replies(++answered, kLimit + kSlack));
    EXPECT_GE(Clock::now() - sent, kLimit - 100ms) << "the command waits for its save";
    // The clear takes the session at once and then waits for its store
    // call; readers see it signed out without waiting (a reader may still
    // run before the clear, both being tasks).
    sent = Clock::now();
    drive.send(call_line("clear_auth_tokens", {}, 4));
    bool cleared = false;
    for (int i = 0; i < 10 && !cleared; ++i) {
      drive.send(call_line("get_auth_headers", {}, "after-clear-" + std::to_string(i)));
      ASSERT_TRUE(drive.wait_replies(++answered, kLimit / 2)) << "a reader waited for the store";
      const auto& reply = drive.so_far().replies.back();
      ASSERT_EQ(reply.id, Json("after-clear-" + std::to_string(i))) << "the clear answered first";
      cleared = reply.value() == Json();
      if (!cleared) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(cleared);
    ASSERT_TRUE(drive.wait_replies(++answered, kLimit + kSlack));
    EXPECT_LT(Clock::now() - sent, kLimit + kSlack);

    auto result = drive.wait();
    EXPECT_FALSE(result.timed_out);
    for (int id : {1, 3, 4}) EXPECT_EQ(result.reply(id)->value(), Json()) << id;
    EXPECT_EQ(count(result.err,
                    "[auth] token persistence failed (session kept in-memory): Secret Service "
                    "write failed: the Secret Service did not answer within 0.5 seconds"),
              2u)
        << result.err;
  }
}

}  // namespace
}  // namespace qxr::auth
