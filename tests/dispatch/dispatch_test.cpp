/*
 * Tests the command dispatcher: the fixed command table, argument reading through Args, inline
 * versus task commands, handler exceptions, unknown names and the answer-once Reply. Answers
 * records every result a Reply delivers, together with the thread that delivered it. That lets
 * tests tell inline commands, answered on the dispatching thread before dispatch returns, from
 * tasks, answered later on another thread and awaited with rt::wait_idle. make_call builds each
 * Call with a null app handle, which none of the handlers here use.
 */
#include "dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "fixtures/time_scale.h"

namespace qxr {
namespace {

using namespace std::chrono_literals;

// Every answer a call received, in order.
struct Answers {
  // Guards both vectors, because task replies arrive from worker threads.
  std::mutex m;
  std::vector<Result<Json>> got;
  std::vector<std::thread::id> threads;
  // Each delivery appends a result and a thread id under one lock, so index i in got and index i
  // in threads always describe the same answer.
  Reply reply() {
    return Reply([this](Result<Json> r) {
      std::lock_guard lock(m);
      got.push_back(std::move(r));
      threads.push_back(std::this_thread::get_id());
    });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return got.size();
  }
};

// A handle with no app and a fresh managed state, enough for handlers that ignore the app.
AppHandle no_app() {
  return AppHandle(nullptr, std::make_shared<ManagedState>());
}

// Without a reply argument the call carries a default Reply; tests that check answers pass
// answers.reply() instead.
Call make_call(std::string name, Body body, Reply reply = Reply()) {
  return Call{std::move(name), std::move(body), std::move(reply), no_app()};
}

TEST(CommandTable, HoldsTheFortySixCommandsInOrder) {
  // Pins both the order and the run mode of all 46 entries. Inline entries are answered on the
  // dispatching thread, Task entries later on the run time, as the Dispatcher tests below show.
  const std::vector<std::pair<std::string, Runs>> expected = {
      {"probe_report", Runs::Inline},
      {"is_msix_packaged", Runs::Inline},
      {"get_auth_headers", Runs::Task},
      {"refresh_auth_and_get_headers", Runs::Task},
      {"update_auth_tokens", Runs::Task},
      {"clear_auth_tokens", Runs::Task},
      {"get_access_token_expiry", Runs::Task},
      {"retry_pending_uploads", Runs::Task},
      {"start_recording_sink", Runs::Inline},
      {"append_recording_sink", Runs::Inline},
      {"finalize_recording_sink", Runs::Task},
      {"abort_recording_sink", Runs::Task},
      {"reconcile_recordings", Runs::Task},
      {"init_video_recording_save", Runs::Task},
      {"append_video_chunks", Runs::Task},
      {"finalize_video_recording_save", Runs::Task},
      {"combine_audio_video", Runs::Task},
      {"combine_audio_video_and_upload", Runs::Task},
      {"combine_dual_audio_video_and_upload", Runs::Task},
      {"concat_recording_segments", Runs::Task},
      {"download_media_with_dialog", Runs::Task},
      {"notify_summary_complete", Runs::Inline},
      {"start_system_audio_recording", Runs::Task},
      {"stop_and_upload_system_audio_recording", Runs::Task},
      {"pause_system_audio_recording", Runs::Task},
      {"resume_system_audio_recording", Runs::Task},
      {"get_audio_devices", Runs::Task},
      {"find_system_audio_device", Runs::Task},
      {"set_preferred_audio_device", Runs::Task},
      {"clear_audio_device_cache", Runs::Task},
      {"force_cleanup_audio_streams", Runs::Task},
      {"get_audio_level", Runs::Task},
      {"get_max_audio_level", Runs::Task},
      {"get_samples_processed", Runs::Task},
      {"reset_recording_counters", Runs::Task},
      {"generate_recording_filename", Runs::Task},
      {"get_default_recording_path", Runs::Task},
      {"get_default_recordings_directory", Runs::Task},
      {"prepare_recording_path", Runs::Task},
      {"start_live_captioning", Runs::Task},
      {"stop_live_captioning", Runs::Task},
      {"toggle_captions", Runs::Task},
      {"start_caption_tap", Runs::Inline},
      {"stop_caption_tap", Runs::Inline},
      {"start_meeting_detector", Runs::Inline},
      {"stop_meeting_detector", Runs::Inline},
  };
  const auto& table = command_table();
  // The sizes are checked first, so the index loop cannot run past either vector.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].first) << i;
    EXPECT_EQ(table[i].runs, expected[i].second) << table[i].name;
  }
}

// What one argument read answers: "ok <compact value>" or the error text.
template <class T>
std::string read_req(const Call& call, std::string_view key) {
  // The value read is re-encoded as compact JSON, so a success can be compared as text such as "ok
  // \"a.webm\"".
  auto r = Args(call).req<T>(key);
  if (!r) return r.error().message();
  return "ok " + json::compact(Json(*r));
}
template <class T>
std::string read_opt(const Call& call, std::string_view key) {
  auto r = Args(call).opt<T>(key);
  if (!r) return r.error().message();
  // Three outcomes: the error text, "absent" for a missing key or a null value, or "ok" followed
  // by the value.
  return *r ? "ok " + json::compact(Json(**r)) : std::string("absent");
}

TEST(Args, ErrorTexts) {
  struct Case {
    std::string body;  // JSON, or "bytes" for a raw body
    std::string (*read)(const Call&, std::string_view);
    std::string key;
    std::string answer;
  };
  const std::string prefix = "invalid args `";
  // The cases cover string, boolean and number reads. 4294967295 fits u32, while 4294967296 and -1
  // do not. Floats are refused for integer types even when whole, as 1e3 shows, reported as
  // 1000.0. A bytes body fails every key read, required or optional.
  const std::vector<Case> cases = {
      {R"({"filename":"a.webm"})", read_req<std::string>, "filename", "ok \"a.webm\""},
      {R"({})", read_req<std::string>, "filename",
       "invalid args `filename` for command `start_recording_sink`: command start_recording_sink "
       "missing required key filename"},
      {R"({"filename":5})", read_req<std::string>, "filename",
       "invalid args `filename` for command `start_recording_sink`: invalid type: integer `5`, "
       "expected a string"},
      {R"({"filename":null})", read_req<std::string>, "filename",
       "invalid args `filename` for command `start_recording_sink`: invalid type: null, expected "
       "a string"},
      {R"({"deleteFile":"yes"})", read_req<bool>, "deleteFile",
       "invalid args `deleteFile` for command `start_recording_sink`: invalid type: string "
       "\"yes\", expected a boolean"},
      {R"({"segmentIndex":0})", read_opt<std::uint32_t>, "segmentIndex", "ok 0"},
      {R"({"segmentIndex":4294967295})", read_opt<std::uint32_t>, "segmentIndex", "ok 4294967295"},
      {R"({"segmentIndex":null})", read_opt<std::uint32_t>, "segmentIndex", "absent"},
      {R"({})", read_opt<std::uint32_t>, "segmentIndex", "absent"},
      {R"({"segmentIndex":4294967296})", read_opt<std::uint32_t>, "segmentIndex",
       "invalid args `segmentIndex` for command `start_recording_sink`: invalid value: integer "
       "`4294967296`, expected u32"},
      {R"({"segmentIndex":-1})", read_opt<std::uint32_t>, "segmentIndex",
       "invalid args `segmentIndex` for command `start_recording_sink`: invalid value: integer "
       "`-1`, expected u32"},
      {R"({"segmentIndex":1.5})", read_opt<std::uint32_t>, "segmentIndex",
       "invalid args `segmentIndex` for command `start_recording_sink`: invalid type: floating "
       "point `1.5`, expected u32"},
      {R"({"expiresAt":-3})", read_opt<std::uint64_t>, "expiresAt",
       "invalid args `expiresAt` for command `start_recording_sink`: invalid value: integer "
       "`-3`, expected u64"},
      {R"({"expiresAt":1e3})", read_opt<std::uint64_t>, "expiresAt",
       "invalid args `expiresAt` for command `start_recording_sink`: invalid type: floating "
       "point `1000.0`, expected u64"},
      {R"({"durationSeconds":12})", read_opt<double>, "durationSeconds", "ok 12.0"},
      {R"({"segmentPaths":["a",2]})", read_req<std::vector<std::string>>, "segmentPaths",
       "invalid args `segmentPaths` for command `start_recording_sink`: invalid type: integer "
       "`2`, expected a string"},
      {"bytes", read_req<std::string>, "filename",
       "invalid args `filename` for command `start_recording_sink`: command start_recording_sink "
       "expected a value for key filename but the IPC call used a bytes payload"},
      {"bytes", read_opt<std::string>, "groupId",
       "invalid args `groupId` for command `start_recording_sink`: command start_recording_sink "
       "expected a value for key groupId but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    // "bytes" builds a three-byte raw body; every other body must be valid JSON, since the parse
    // result is dereferenced without a check.
    Body body = c.body == "bytes" ? Body(Bytes{1, 2, 3}) : Body(*json::parse(c.body));
    // The command name only appears in the error texts.
    Call call = make_call("start_recording_sink", std::move(body));
    EXPECT_EQ(c.read(call, c.key), c.answer) << c.body << " " << c.key;
  }
}

// A handler reading the page arguments of start_recording_sink in table
// order, and answering what it read.
Result<Json> read_sink_arguments(Call& call) {
  // Reads run in table order, and as the first two cases in the test below show, the first failing
  // read becomes the answer even when a later key is also bad.
  Args args(call);
  QXR_TRY(auto filename, args.req<std::string>("filename"));
  QXR_TRY(auto mime, args.req<std::string>("mime"));
  QXR_TRY(auto storage, args.req<std::string>("storageApiBaseUrl"));
  QXR_TRY(auto summarize, args.opt<std::string>("summarizeApiBaseUrl"));
  QXR_TRY(auto group, args.opt<std::string>("groupId"));
  QXR_TRY(auto segment, args.opt<std::uint32_t>("segmentIndex"));
  // Absent optionals become JSON null, so a success always has six entries.
  return Json::array({filename, mime, storage, summarize ? Json(*summarize) : Json(),
                      group ? Json(*group) : Json(), segment ? Json(*segment) : Json()});
}

TEST(Dispatcher, InlineCommandsAnswerBeforeDispatchReturns) {
  Dispatcher d;
  d.handle("start_recording_sink", read_sink_arguments);
  struct Case {
    std::string body;
    std::string answer;  // compact JSON of the success, or the error text
  };
  const std::vector<Case> cases = {
      // The first failing argument in table order decides.
      {R"({"segmentIndex":-1})",
       "invalid args `filename` for command `start_recording_sink`: command start_recording_sink "
       "missing required key filename"},
      {R"({"filename":"f","segmentIndex":-1})",
       "invalid args `mime` for command `start_recording_sink`: command start_recording_sink "
       "missing required key mime"},
      // Keys nobody reads, injected names among them, change nothing.
      {R"({"filename":"f","mime":"m","storageApiBaseUrl":"s","summarizeApiBaseUrl":null,)"
       R"("app":1,"appHandle":"x","recorder":null,"authState":{},"state":[],"tap":true,)"
       R"("liveCaptionService":0,"other":"y"})",
       R"(["f","m","s",null,null,null])"},
      {R"({"filename":"f","mime":"m","storageApiBaseUrl":"s","groupId":"g","segmentIndex":7})",
       R"(["f","m","s",null,"g",7])"},
  };
  for (const auto& c : cases) {
    Answers answers;
    EXPECT_TRUE(
        d.dispatch(make_call("start_recording_sink", *json::parse(c.body), answers.reply())));
    // Counted right after dispatch returns, with no waiting: an inline command must already have
    // answered.
    ASSERT_EQ(answers.count(), 1u) << c.body;
    const auto& r = answers.got[0];
    EXPECT_EQ(r ? json::compact(*r) : r.error().message(), c.answer) << c.body;
    // Being answered on the test's own thread shows the command ran inline.
    EXPECT_EQ(answers.threads[0], std::this_thread::get_id());
  }
}

TEST(Dispatcher, TaskCommandsAnswerOnceFromTheRunTime) {
  Dispatcher d;
  // The shared flag keeps the handler busy until the test has seen dispatch return without an
  // answer.
  auto release = std::make_shared<std::atomic<bool>>(false);
  d.handle("get_auth_headers", [release](Call& call) -> Result<Json> {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    call.reply.ok("first");  // an answer of its own; the returned one is then ignored
    return Json("second");
  });
  Answers answers;
  EXPECT_TRUE(d.dispatch(make_call("get_auth_headers", Json::object(), answers.reply())));
  EXPECT_EQ(answers.count(), 0u);  // started, not yet answered
  release->store(true);
  // Waits for the run time to go idle, with a limit of 10 seconds scaled by testing::scaled.
  ASSERT_TRUE(rt::wait_idle(testing::scaled(10s)));
  ASSERT_EQ(answers.count(), 1u);
  // Only the handler's own first answer counts; the returned value arrives after the Reply is used
  // and is dropped.
  EXPECT_EQ(*answers.got[0], "first");
  EXPECT_NE(answers.threads[0], std::this_thread::get_id());
}

// A handler that throws, inline or as a task, answers the failure instead
// of ending the process.
TEST(Dispatcher, AHandlerThatThrowsAnswersItsFailure) {
  struct Row {
    std::string name;  // an inline and a task command
    std::function<Result<Json>(Call&)> handler;
    std::string answer;
  };
  // The rows cover a standard exception, a filesystem error whose what() text is passed through, a
  // thrown int reported as an unknown exception, and stoi throwing on the non-numeric command
  // name. Inline and task commands are both among them.
  const std::vector<Row> rows = {
      {"probe_report", [](Call&) -> Result<Json> { throw std::runtime_error("boom"); },
       "command probe_report failed: boom"},
      {"get_auth_headers",
       [](Call&) -> Result<Json> {
         throw std::filesystem::filesystem_error(
             "is_directory", std::filesystem::path("/x"),
             std::make_error_code(std::errc::filename_too_long));
       },
       "command get_auth_headers failed: filesystem error: is_directory: File name too long "
       "[/x]"},
      {"start_recording_sink", [](Call&) -> Result<Json> { throw 5; },
       "command start_recording_sink failed: an unknown exception"},
      {"get_audio_devices", [](Call& c) -> Result<Json> { return Json(std::stoi(c.name)); },
       "command get_audio_devices failed: stoi"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh dispatcher for each row, since each row registers its own handler under its name.
    Dispatcher d;
    d.handle(r.name, r.handler);
    Answers answers;
    EXPECT_TRUE(d.dispatch(make_call(r.name, Json::object(), answers.reply())));
    ASSERT_TRUE(rt::wait_idle(testing::scaled(10s)));
    ASSERT_EQ(answers.count(), 1u);
    // The answer must be an error, not a value.
    ASSERT_FALSE(answers.got[0]);
    EXPECT_EQ(answers.got[0].error().message(), r.answer);
  }
}

TEST(Dispatcher, UnknownNamesAreReleasedUnanswered) {
  Dispatcher d;
  d.handle("is_msix_packaged", [](Call&) -> Result<Json> { return Json(false); });
  // Near misses by case, spacing, newline or emptiness, plus an unknown name and a table name with
  // no handler registered here.
  for (std::string name : {"Is_msix_packaged", "is_msix_packaged ", " is_msix_packaged",
                           "is_msix_packaged\n", "IS_MSIX_PACKAGED", "", "no_such_command",
                           "get_auth_headers" /* in the table, no handler here */}) {
    Answers answers;
    { EXPECT_FALSE(d.dispatch(make_call(name, Json::object(), answers.reply()))) << name; }
    EXPECT_EQ(answers.count(), 0u) << name;
  }
}

TEST(Reply, ExactlyOnceAndAnErrorWhenDropped) {
  {
    Answers answers;
    Reply r = answers.reply();
    // Copies share one answered state: the first ok wins, and the later err and ok from either
    // copy are ignored.
    Reply copy = r;
    r.ok(1);
    copy.err("late");
    r.ok(2);
    EXPECT_TRUE(copy.answered());
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(*answers.got[0], 1);
  }
  {
    Answers answers;
    { Reply r = answers.reply(); }
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.got[0].error().message(), "command ended without an answer");
  }
  {
    // Many threads racing to answer: one wins.
    Answers answers;
    {
      Reply r = answers.reply();
      std::vector<std::thread> racers;
      // Each racer holds its own copy of r, and exactly one of the eight answers may land.
      for (int i = 0; i < 8; ++i) racers.emplace_back([r, i] { r.ok(i); });
      for (auto& t : racers) t.join();
    }
    EXPECT_EQ(answers.count(), 1u);
  }
}

TEST(DispatcherDeathTest, AHandlerForANameOutsideTheTableAborts) {
  Dispatcher d;
  // Registering a handler under a name missing from the table must end the process with this
  // message; EXPECT_DEATH checks that in a child process.
  EXPECT_DEATH(d.handle("not_a_command", [](Call&) -> Result<Json> { return Json(); }),
               "no command named not_a_command");
}

}  // namespace
}  // namespace qxr
