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
#include "fixtures/time_scale.h"

namespace qxr::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using testing::call_line;
using testing::DriveProcess;
using testing::PrivateSecretService;

constexpr auto kLimit = 500ms;
// What a start of the driver costs besides the store, on a quiet machine;
// scaled by the suite's time factor where used.
constexpr auto kSlack = 1500ms;
// What a reader costs on a quiet machine: with it, half the limit stays
// below the whole.
constexpr auto kReaderSlack = 200ms;
using testing::scaled;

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
    ASSERT_TRUE(drive.wait_replies(1, scaled(5s))) << drive.so_far().out;
    EXPECT_LT(Clock::now() - started, kLimit + scaled(kSlack));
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
    ASSERT_TRUE(drive.wait_replies(1, scaled(5s)));

    std::size_t answered = 1;
    // Readers, each answered within half the store's limit and before the
    // change's own reply, until one sees `expected`.
    auto read_until = [&](const std::string& name, const Json& expected) {
      for (int i = 0; i < 10; ++i) {
        const std::string id = name + "-" + std::to_string(i);
        drive.send(call_line("get_auth_headers", {}, id));
        if (!drive.wait_replies(++answered, kLimit / 2 + scaled(kReaderSlack))) {
          ADD_FAILURE() << "a reader waited for the store";
          return false;
        }
        const auto& reply = drive.so_far().replies.back();
        if (reply.id != Json(id)) {
          ADD_FAILURE() << "the change answered before its reader " << id;
          return false;
        }
        if (reply.value() == expected) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    // The save waits for the store; readers sent while it waits do not (the
    // first of them may run before the session has changed: both are tasks).
    drive.send(call_line("update_auth_tokens", {{"accessToken", "stalled-a"}}, 1));
    EXPECT_TRUE(read_until("read", headers_for("stalled-a")));
    ASSERT_TRUE(drive.wait_replies(++answered, kLimit + scaled(kSlack)));

    // A store whose thread is stuck for good still answers each later call
    // within its limit.
    auto sent = Clock::now();
    drive.send(call_line("update_auth_tokens", {{"accessToken", "stalled-b"}}, 3));
    ASSERT_TRUE(drive.wait_replies(++answered, kLimit + scaled(kSlack)));
    EXPECT_GE(Clock::now() - sent, kLimit - 100ms) << "the command waits for its save";
    // The clear takes the session at once and then waits for its store
    // call; readers see it signed out without waiting.
    sent = Clock::now();
    drive.send(call_line("clear_auth_tokens", {}, 4));
    EXPECT_TRUE(read_until("after-clear", Json()));
    ASSERT_TRUE(drive.wait_replies(++answered, kLimit + scaled(kSlack)));
    EXPECT_LT(Clock::now() - sent, kLimit + scaled(kSlack));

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
