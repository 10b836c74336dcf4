// The delivery of finished recordings through qxr-drive, against the fake
// back end and the real FFmpeg: combine and upload, the background uploads,
// the journal across a restart, the retry pass and its back-off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "core/json_file.h"
#include "core/process.h"
#include "fixtures/fake_backend.h"
#include "fixtures/files.h"
#include "fixtures/removable_drive.h"
#include "fixtures/report_receiver.h"
#include "fixtures/small_disk.h"
#include "fixtures/time_scale.h"
#include "services/upload_journal.h"
#include "video/ffmpeg.h"
#include "video/support.h"

namespace qxr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAccess = "acc-e2e-4f1b", kRefresh = "ref-e2e-93d0";

// The driver as a child that keeps reading its output while a test waits
// for background events.
class DriverRun {
 public:
  explicit DriverRun(const std::map<std::string, std::string>& env) : process_(options(env)) {}
  void send(const Json& call) { process_.send(json::compact(call)); }
  pid_t pid() const { return process_.pid(); }
  Json reply() {
    if (!process_.wait_replies(next_ + 1, std::chrono::seconds(120)))
      throw std::runtime_error("no reply from qxr-drive");
    return process_.so_far().replies[next_++].line;
  }
  Json call(const Json& c) {
    send(c);
    return reply();
  }
  // Reads what the driver printed meanwhile, for up to `ms`.
  std::vector<Json> events(std::chrono::milliseconds ms = std::chrono::milliseconds(20)) {
    if (!finished_) process_.wait_replies(SIZE_MAX, ms);
    std::vector<Json> out;
    for (const auto& e : seen().events)
      out.push_back(Json{{"event", e.name}, {"payload", e.payload}});
    return out;
  }
  int finish() {
    result_ = process_.wait();
    finished_ = true;
    return result_.exit_code;
  }
  void kill_hard() {
    process_.kill(SIGKILL);
    finish();
  }
  const std::string& out() const { return seen().out; }
  const std::string& err() const { return seen().err; }

 private:
  static DriveOptions options(const std::map<std::string, std::string>& env) {
    DriveOptions o;
    o.env = env;
    o.timeout = std::chrono::seconds(120);
    return o;
  }
  const DriveResult& seen() const { return finished_ ? result_ : process_.so_far(); }
  DriveProcess process_;
  DriveResult result_;
  bool finished_ = false;
  std::size_t next_ = 0;
};

// A capture of high-entropy pictures: its MP4 passes the summary's 500 KB
// minimum.
fs::path noisy_capture(const fs::path& dir) {
  fs::path path = dir / "noise.webm";
  if (fs::exists(path)) return path;
  auto ffmpeg = process::find_in_path("ffmpeg");
  if (!ffmpeg) throw std::runtime_error("no ffmpeg");
  auto run = process::run(*ffmpeg, {"-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "nullsrc=s=320x240:r=15,geq=random(1)*255:128:128",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=f=440:r=48000",
                                    "-t",
                                    "3",
                                    "-c:v",
                                    "libvpx",
                                    "-deadline",
                                    "realtime",
                                    "-c:a",
                                    "libopus",
                                    path.string()});
  if (!run || run->exit_code != 0) throw std::runtime_error("ffmpeg failed");
  return path;
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.recordings());
    capture_ = noisy_capture(media_.path());
    wav_ = make_media(media_.path(), Media::Wav);
  }

  std::map<std::string, std::string> env(std::optional<long> clock_offset = std::nullopt) const {
    auto e = home_.env();
    e["QXR_TEST_SERVICE_CA"] = backend_.ca_file().string();
    e["QXR_VIDEO_ENCODER"] = "x264";
    if (clock_offset) e["QXR_TEST_CLOCK_OFFSET_SECS"] = std::to_string(*clock_offset);
    return e;
  }
  std::unique_ptr<DriverRun> start_driver(std::optional<long> clock_offset = std::nullopt,
                                          const std::map<std::string, std::string>& more = {},
                                          const std::string& access = kAccess,
                                          const std::string& refresh = kRefresh) {
    auto variables = env(clock_offset);
    for (const auto& [name, value] : more) variables[name] = value;
    auto driver = std::make_unique<DriverRun>(variables);
    Json signed_in = driver->call(cmd("update_auth_tokens", {{"accessToken", access},
                                                             {"refreshToken", refresh},
                                                             {"authApiBaseUrl", url()},
                                                             {"expiresAt", 4102444800LL}}));
    EXPECT_TRUE(signed_in.contains("ok")) << signed_in;
    return driver;
  }
  std::string url() const { return backend_.service_url(); }

  // Fresh inputs in the recordings folder, named after `tag`.
  std::pair<fs::path, fs::path> inputs(const std::string& tag) {
    fs::path video = home_.recordings() / ("capture-" + tag + ".webm");
    fs::path audio = home_.recordings() / ("audio-" + tag + ".wav");
    fs::copy_file(capture_, video, fs::copy_options::overwrite_existing);
    fs::copy_file(wav_, audio, fs::copy_options::overwrite_existing);
    return {video, audio};
  }
  Json combine_call(const std::string& tag, bool summary = true) {
    auto [video, audio] = inputs(tag);
    Json args = {{"videoPath", video.string()},
                 {"audioPath", audio.string()},
                 {"outputFilename", "meeting-" + tag + ".mp4"},
                 {"storageApiBaseUrl", url()},
                 {"durationSeconds", 3.0}};
    if (summary) args["summarizeApiBaseUrl"] = url();
    return cmd("combine_audio_video_and_upload", args);
  }

  // Ten seconds of noisy 960x540 pictures and of sound: inputs whose
  // encode takes a while.
  static void make_long_inputs(const fs::path& long_video, const fs::path& long_audio) {
    auto ffmpeg = process::find_in_path("ffmpeg");
    ASSERT_TRUE(ffmpeg);
    auto made = process::run(*ffmpeg, {"-v",
                                       "error",
                                       "-y",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "nullsrc=s=960x540:r=15,geq=random(1)*255:128:128",
                                       "-t",
                                       "10",
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "ultrafast",
                                       long_video.string(),
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine=f=440:r=48000",
                                       "-t",
                                       "10",
                                       long_audio.string()});
    ASSERT_TRUE(made && made->exit_code == 0);
  }

  // Waits until `pred` holds for the driver's events.
  static bool wait_events(DriverRun& d, const std::function<bool(const std::vector<Json>&)>& pred,
                          std::chrono::milliseconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + testing::scaled(timeout);
    while (std::chrono::steady_clock::now() < until) {
      if (pred(d.events())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred(d.events());
  }
  static std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }
  static auto count_of(const std::string& name, std::size_t n) {
    return [name, n](const std::vector<Json>& events) { return named(events, name).size() >= n; };
  }

  // A journal entry due for its first attempt.
  services::PendingUpload entry(const fs::path& mp4, bool summary = false) const {
    services::PendingUpload e;
    e.mp4_path = mp4.string();
    e.output_filename = mp4.filename().string();
    e.storage_api_base_url = url();
    if (summary) e.summarize_api_base_url = url();
    e.summary_required = summary;
    e.created_at = "2026-12-15T08:00:00+00:00";
    return e;
  }
  void write_journal(const std::vector<services::PendingUpload>& entries) const {
    fs::path file = home_.home() / ".local/share" / "QuorvellaAI" / "pending_uploads.json";
    fs::create_directories(file.parent_path());
    write_file(file, *services::serialize_journal(entries));
  }

  // Entries given as JSON objects, for keys this version adds to the
  // stored form.
  void write_journal_json(const Json& list) const {
    fs::path file = home_.home() / ".local/share" / "QuorvellaAI" / "pending_uploads.json";
    fs::create_directories(file.parent_path());
    write_file(file, json::pretty(list));
  }
  // The entry as this version stores one whose file it saw on `device`.
  static Json with_device(const services::PendingUpload& e, std::uint64_t device) {
    Json j = services::pending_upload_to_json(e);
    j["mp4_device"] = device;
    return j;
  }
  static std::uint64_t device_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_dev);
  }

  std::vector<services::PendingUpload> journal() const {
    auto text = read_file(home_.home() / ".local/share" / "QuorvellaAI" / "pending_uploads.json");
    auto list = services::parse_journal(text);
    return list ? *list : std::vector<services::PendingUpload>{};
  }

  PrivateHome home_;
  TempDir media_;
  FakeBackend backend_;
  fs::path capture_, wav_;
};

TEST_F(Delivery, CombinesAnswersAtOnceAndDeliversInTheBackground) {
  // The storage upload is held until the answer and the journal are read.
  backend_.script("put", Json::array({{{"gate", "put"}}}));
  auto driver = start_driver();
  Json reply = driver->call(combine_call("a"));
  ASSERT_TRUE(reply.contains("ok")) << reply << driver->err();
  const std::string mp4 = (home_.recordings() / "meeting-a.mp4").string();
  EXPECT_EQ(json::compact(reply["ok"]),
            json::compact(Json{{"localFilePath", mp4}, {"isSummarizing", true}}));
  EXPECT_TRUE(named(driver->events(), "storage-upload-status").empty())
      << "the command answers before the storage upload ends";
  EXPECT_FALSE(fs::exists(home_.recordings() / "capture-a.webm"));
  EXPECT_FALSE(fs::exists(home_.recordings() / "audio-a.wav"));
  auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mp4_path, mp4);
  EXPECT_EQ(entries[0].output_filename, "meeting-a.mp4");
  EXPECT_TRUE(entries[0].summary_required);
  backend_.open_gate("put");

  ASSERT_TRUE(wait_events(*driver, [](const std::vector<Json>& events) {
    return !named(events, "storage-upload-status").empty() &&
           !named(events, "summarize-status").empty();
  })) << driver->err();
  auto events = driver->events();
  EXPECT_EQ(json::compact(named(events, "storage-upload-status")[0]),
            json::compact(Json{{"filePath", mp4}, {"source", "live"}, {"status", "DONE"}}));
  Json summarizing = named(events, "summarize-status")[0];
  EXPECT_EQ(
      json::compact(summarizing),
      json::compact(
          Json{{"data",
                {{"statusConvert",
                  {{"isConverting", true},
                   {"trackingKey",
                    "trk-" + std::to_string(backend_.requests("summary")[0]["seq"].get<int>())}}}}},
               {"filePath", mp4},
               {"source", "live"},
               {"status", "SUMMARIZING"}}));
  auto integrity = named(events, "recording-integrity");
  ASSERT_EQ(integrity.size(), 1u);
  EXPECT_FALSE(integrity[0]["truncated"].get<bool>());

  const std::string bytes = read_file(mp4);
  ASSERT_GT(bytes.size(), 512000u);
  auto puts = backend_.requests("put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_TRUE(read_file(puts[0]["file"].get<std::string>()) == bytes);
  EXPECT_EQ(backend_.requests("upload-link")[0]["body"], R"({"fileName":"meeting-a.mp4"})");
  EXPECT_EQ(backend_.requests("upload-link")[0]["headers"]["authorization"], "Bearer " + kAccess);
  auto summary = backend_.requests("summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["parts"][0]["name"], "file");
  EXPECT_EQ(summary[0]["parts"][0]["filename"], "meeting-a.mp4");
  EXPECT_EQ(summary[0]["parts"][0]["content_type"], "video/mp4");
  EXPECT_TRUE(read_file(summary[0]["parts"][0]["file"].get<std::string>()) == bytes);

  entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].storage_done);
  EXPECT_EQ(entries[0].tracking_key, summarizing["data"]["statusConvert"]["trackingKey"]);

  Json done =
      driver->call(cmd("notify_summary_complete",
                       {{"trackingKey", summarizing["data"]["statusConvert"]["trackingKey"]}}));
  EXPECT_EQ(json::compact(done), R"({"ok":null})");
  EXPECT_FALSE(fs::exists(mp4)) << "delivered: deleted";
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(driver->finish(), 0);

  // Nothing secret reached the console, the events or the log.
  std::string all = driver->out() + driver->err();
  for (const auto& e : driver->events()) all += json::compact(e);
  std::string link = backend_.requests("upload-link")[0]["link"];
  for (const std::string& secret : {kAccess, kRefresh, link.substr(link.find('?'))})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(Delivery, ABlankSummaryUrlWantsNoSummary) {
  auto driver = start_driver();
  Json call = combine_call("b", false);
  call["args"]["summarizeApiBaseUrl"] = "  ";
  Json reply = driver->call(call);
  ASSERT_TRUE(reply.contains("ok")) << reply;
  EXPECT_FALSE(reply["ok"]["isSummarizing"].get<bool>());
  ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1)));
  EXPECT_EQ(driver->finish(), 0);
  EXPECT_TRUE(named(driver->events(), "summarize-status").empty());
  EXPECT_TRUE(backend_.requests("summary").empty());
  EXPECT_FALSE(fs::exists(home_.recordings() / "meeting-b.mp4"))
      << "storage alone finishes an entry that wants no summary";
  EXPECT_TRUE(journal().empty());
}

// Killed with the uploads pending, the next run's retry pass finds the entry
// due and delivers it; two terminal failures later retire an entry.
TEST_F(Delivery, PendingUploadsSurviveARestartAndAreRetriedWithBackOff) {
  // Both uploads are held for good: the driver is killed meanwhile.
  backend_.script("put", Json::array({{{"gate", "never"}}}));
  backend_.script("summary", Json::array({{{"gate", "never"}}}));
  {
    auto first = start_driver();
    ASSERT_TRUE(first->call(combine_call("r")).contains("ok"));
    ASSERT_TRUE(wait_events(*first, [&](const std::vector<Json>&) {
      return backend_.requests("put").size() == 1 && backend_.requests("summary").size() == 1;
    }));
    first->kill_hard();
  }
  const std::string mp4 = (home_.recordings() / "meeting-r.mp4").string();
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].attempts, 0u);

  backend_.reset();
  {
    auto second = start_driver();
    EXPECT_EQ(second->call(cmd("retry_pending_uploads"))["ok"], 1);
    ASSERT_TRUE(wait_events(*second, [](const std::vector<Json>& events) {
      return !named(events, "storage-upload-status").empty() &&
             !named(events, "summarize-status").empty();
    }));
    auto events = second->events();
    EXPECT_EQ(named(events, "storage-upload-status")[0]["source"], "retry");
    EXPECT_EQ(named(events, "storage-upload-status")[0]["status"], "DONE");
    EXPECT_EQ(named(events, "summarize-status")[0]["status"], "SUMMARIZING");
    // Not due again within the back-off: nothing is started.
    EXPECT_EQ(second->call(cmd("retry_pending_uploads"))["ok"], 0);
    EXPECT_EQ(second->finish(), 0);
    const std::string line = "[upload_journal] retrying 1 pending upload(s) on launch\n";
    auto at = second->out().find(line);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(second->out().find(line, at + 1), std::string::npos)
        << "once: the second pass found none";
  }
  auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].attempts, 1u);
  EXPECT_TRUE(entries[0].storage_done);
  ASSERT_TRUE(entries[0].tracking_key);

  // Five minutes on, the accepted summary is only announced again; its
  // completion finishes the entry.
  {
    auto third = start_driver(5 * 60);
    EXPECT_EQ(third->call(cmd("retry_pending_uploads"))["ok"], 1);
    auto summarizing = named(third->events(), "summarize-status");
    ASSERT_EQ(summarizing.size(), 1u);
    EXPECT_EQ(json::compact(summarizing[0]),
              json::compact(
                  Json{{"data",
                        {{"statusConvert",
                          {{"isConverting", true}, {"trackingKey", *entries[0].tracking_key}}}}},
                       {"filePath", mp4},
                       {"source", "retry"},
                       {"status", "SUMMARIZING"}}));
    third->call(cmd("notify_summary_complete", {{"trackingKey", *entries[0].tracking_key}}));
    EXPECT_EQ(third->finish(), 0);
  }
  EXPECT_TRUE(journal().empty());
  EXPECT_FALSE(fs::exists(mp4));
  EXPECT_EQ(backend_.requests("summary").size(), 1u) << "the third run uploads no summary";
}

TEST_F(Delivery, TwoTerminalFailuresRetireAnEntryOnce) {
  // Every storage attempt is refused for good.
  Json refused = Json::array();
  for (int i = 0; i < 4; ++i) refused.push_back({{"status", 403}, {"body", "AccessDenied"}});
  backend_.script("put", refused);
  {
    auto first = start_driver();
    ASSERT_TRUE(first->call(combine_call("t", false)).contains("ok"));
    ASSERT_TRUE(wait_events(*first, count_of("storage-upload-status", 1)));
    EXPECT_EQ(first->finish(), 0);
    EXPECT_EQ(named(first->events(), "storage-upload-status")[0]["error"],
              "Upload to signed URL failed (403 Forbidden): AccessDenied");
  }
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].storage_terminal_failures, 1u) << "one terminal failure is forgiven";
  {
    auto second = start_driver();
    EXPECT_EQ(second->call(cmd("retry_pending_uploads"))["ok"], 1);
    ASSERT_TRUE(wait_events(*second, count_of("storage-upload-status", 1)));
    EXPECT_EQ(second->finish(), 0);
  }
  EXPECT_EQ(journal()[0].storage_terminal_failures, 2u);
  {
    auto third = start_driver(10 * 60);
    EXPECT_EQ(third->call(cmd("retry_pending_uploads"))["ok"], 0);
    EXPECT_EQ(third->call(cmd("retry_pending_uploads"))["ok"], 0);
    EXPECT_EQ(third->finish(), 0);
    auto retired = named(third->events(), "upload-retired");
    ASSERT_EQ(retired.size(), 1u) << "later passes skip it silently";
    const std::string mp4 = (home_.recordings() / "meeting-t.mp4").string();
    EXPECT_EQ(
        json::compact(retired[0]),
        json::compact(Json{
            {"attempts", 1}, {"filePath", mp4}, {"storageDone", false}, {"summaryDone", false}}));
    EXPECT_TRUE(fs::exists(mp4)) << "a retired recording stays on disk";
  }
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_TRUE(journal()[0].retired_at);

  // Its file gone, the next pass drops it.
  fs::remove(home_.recordings() / "meeting-t.mp4");
  auto last = start_driver();
  EXPECT_EQ(last->call(cmd("retry_pending_uploads"))["ok"], 0);
  EXPECT_EQ(last->finish(), 0);
  EXPECT_TRUE(journal().empty());
}

// A redirect of the PUT or of the summary POST is no delivery: the MP4 and
// its journal entry stay for the next attempt.
TEST_F(Delivery, RedirectedUploadsKeepTheRecordingAndItsEntry) {
  const std::string landing = url() + "/_fake/landing";
  backend_.script("put", Json::array({{{"status", 303}, {"location", landing}}}));
  backend_.script("summary", Json::array({{{"status", 302}, {"location", landing}}}));
  auto driver = start_driver();
  ASSERT_TRUE(driver->call(combine_call("x")).contains("ok"));
  ASSERT_TRUE(wait_events(*driver, [](const std::vector<Json>& events) {
    return !named(events, "storage-upload-status").empty() &&
           !named(events, "summarize-status").empty();
  }));
  EXPECT_EQ(driver->finish(), 0);
  auto storage = named(driver->events(), "storage-upload-status");
  auto summary = named(driver->events(), "summarize-status");
  EXPECT_EQ(storage[0]["status"], "FAILED");
  EXPECT_EQ(storage[0]["error"],
            "Upload to signed URL failed (303 See Other): redirect not followed");
  EXPECT_EQ(summary[0]["status"], "FAILED");
  EXPECT_EQ(summary[0]["error"], "Summarize API upload failed (302 Found): redirect not followed");
  EXPECT_TRUE(backend_.requests("landing").empty());
  const fs::path mp4 = home_.recordings() / "meeting-x.mp4";
  EXPECT_TRUE(fs::exists(mp4));
  auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].storage_done);
  EXPECT_FALSE(entries[0].tracking_key);
  EXPECT_EQ(entries[0].storage_terminal_failures, 0u);
  EXPECT_EQ(entries[0].summary_terminal_failures, 0u);
}

// A retry pass while the upload of an entry still runs starts no second one.
TEST_F(Delivery, ARetryPassLeavesAnUploadInFlightAlone) {
  backend_.script("put", Json::array({{{"delay_ms", 8000}}}));
  auto driver = start_driver();
  ASSERT_TRUE(driver->call(combine_call("f", false)).contains("ok"));
  ASSERT_TRUE(wait_events(
      *driver, [&](const std::vector<Json>&) { return backend_.requests("put").size() == 1; }));
  EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 0) << "in flight: not due";
  ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1)));
  EXPECT_EQ(driver->finish(), 0);
  EXPECT_EQ(named(driver->events(), "storage-upload-status")[0]["status"], "DONE");
  EXPECT_EQ(backend_.requests("put").size(), 1u) << "one PUT of the file";
  EXPECT_EQ(backend_.requests("upload-link").size(), 1u);
}

// "-y" never writes a new recording over one whose delivery is pending.
TEST_F(Delivery, ASecondCombineOntoAnUndeliveredNameIsRefused) {
  backend_.script("put", Json::array({{{"status", 503}}}));
  auto driver = start_driver();
  ASSERT_TRUE(driver->call(combine_call("u", false)).contains("ok"));
  ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1)));
  const fs::path mp4 = home_.recordings() / "meeting-u.mp4";
  const std::string before = read_file(mp4);
  Json again = driver->call(combine_call("u", false));
  EXPECT_EQ(again["err"], "Output path holds a recording that is not yet uploaded: " + mp4.string())
      << again;
  EXPECT_EQ(driver->finish(), 0);
  EXPECT_TRUE(read_file(mp4) == before) << "the pending recording is untouched";
  EXPECT_TRUE(fs::exists(home_.recordings() / "capture-u.webm")) << "the new inputs stay";
  EXPECT_EQ(journal().size(), 1u);
}

// A second combine onto the name that a first one is still writing, from
// another process, is refused and leaves the first one's file whole: for
// each command that combines.
TEST_F(Delivery, ACombineOntoANameAnotherCombineWritesIsRefused) {
  auto ffmpeg = process::find_in_path("ffmpeg");
  ASSERT_TRUE(ffmpeg);
  // Large enough that the first encode still runs when the second arrives.
  const fs::path long_video = media_.path() / "long.mp4";
  const fs::path long_audio = media_.path() / "long.wav";
  make_long_inputs(long_video, long_audio);
  const std::vector<std::string> commands = {"combine_audio_video_and_upload",
                                             "combine_dual_audio_video_and_upload",
                                             "combine_audio_video"};
  backend_.script("put", Json::array({{{"status", 503}}, {{"status", 503}}}));
  auto first = start_driver();
  auto second = start_driver();
  for (const auto& command : commands) {
    auto args_for = [&](const std::string& tag, bool long_run) {
      fs::path video = home_.recordings() / (command + "-" + tag + ".mp4");
      fs::path audio = home_.recordings() / (command + "-" + tag + ".wav");
      fs::copy_file(long_run ? long_video : capture_, video, fs::copy_options::overwrite_existing);
      fs::copy_file(long_run ? long_audio : wav_, audio, fs::copy_options::overwrite_existing);
      Json args = {{"videoPath", video.string()},
                   {"outputFilename", "same-" + command + ".mp4"},
                   {"storageApiBaseUrl", url()}};
      args[command.find("dual") != std::string::npos ? "micPath" : "audioPath"] = audio.string();
      return std::make_pair(args, video);
    };
    auto [first_args, first_video] = args_for("a", true);
    auto [second_args, second_video] = args_for("b", false);
    const std::size_t seen = named(first->events(), "combine-progress").size();
    first->send(cmd(command, first_args));
    ASSERT_TRUE(wait_events(*first, count_of("combine-progress", seen + 1))) << command;
    const fs::path output = home_.recordings() / ("same-" + command + ".mp4");
    Json refused = second->call(cmd(command, second_args));
    EXPECT_EQ(refused["err"], "Output path is being written by another task: " + output.string())
        << command << refused;
    EXPECT_TRUE(fs::exists(second_video)) << command << ": the refused call's inputs stay";
    ASSERT_TRUE(first->reply().contains("ok")) << command;
    auto decoded = process::run(*ffmpeg, {"-v", "error", "-i", output.string(), "-f", "null", "-"},
                                {process::Stdio::Null, process::Stdio::Pipe});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->exit_code, 0) << command;
    EXPECT_EQ(decoded->err, "") << command << ": the first combine's file decodes cleanly";
  }
  EXPECT_EQ(first->finish(), 0);
  EXPECT_EQ(second->finish(), 0);
}

// A driver killed at random moments of a combine leaves the inputs in place
// or the MP4 journaled, never neither.
TEST_F(Delivery, AKillDuringACombineNeverLosesTheRecording) {
  Json stalled = Json::array();
  for (int i = 0; i < 6; ++i) stalled.push_back({{"gate", "never"}});
  backend_.script("put", stalled);
  std::mt19937 random(151226);
  for (int round = 0; round < 6; ++round) {
    const std::string tag = "k" + std::to_string(round);
    auto driver = start_driver();
    driver->send(combine_call(tag, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3500));
    driver->kill_hard();
    const fs::path mp4 = home_.recordings() / ("meeting-" + tag + ".mp4");
    bool journaled = false;
    for (const auto& e : journal()) journaled = journaled || e.mp4_path == mp4.string();
    bool inputs_kept = fs::exists(home_.recordings() / ("capture-" + tag + ".webm")) &&
                       fs::exists(home_.recordings() / ("audio-" + tag + ".wav"));
    EXPECT_TRUE(journaled || inputs_kept) << "round " << round;
    if (journaled) {
      EXPECT_TRUE(fs::exists(mp4)) << "round " << round;
    }
  }
}

// Three recordings that want summaries start six tasks: never more than two
// work at once.
TEST_F(Delivery, AtMostTwoUploadTasksWorkAtOnce) {
  Json slow = Json::array();
  for (int i = 0; i < 3; ++i) slow.push_back({{"delay_ms", 400}});
  backend_.script("upload-link", slow);
  backend_.script("summary", slow);
  auto driver = start_driver();
  for (const char* tag : {"x", "y", "z"}) driver->send(combine_call(tag));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(driver->reply().contains("ok"));
  ASSERT_TRUE(wait_events(*driver, [](const std::vector<Json>& events) {
    return named(events, "storage-upload-status").size() == 3 &&
           named(events, "summarize-status").size() == 3;
  }));
  EXPECT_EQ(driver->finish(), 0);
  // Each task's requests, as intervals at the server; a storage task's link
  // request and PUT count as one span.
  std::vector<std::pair<long long, long long>> spans;
  for (const auto& r : backend_.requests("summary"))
    spans.emplace_back(r["start_ms"].get<long long>(), r["end_ms"].get<long long>());
  auto puts = backend_.requests("put");
  auto links = backend_.requests("upload-link");
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& put : puts) {
    for (const auto& link : links)
      if (link["link"].get<std::string>().find(put["path"].get<std::string>()) != std::string::npos)
        spans.emplace_back(link["start_ms"].get<long long>(), put["end_ms"].get<long long>());
  }
  ASSERT_EQ(spans.size(), 6u);
  int most = 0;
  for (const auto& [at, unused] : spans) {
    int working = 0;
    for (const auto& [s, e] : spans) working += (s <= at && at < e) ? 1 : 0;
    most = std::max(most, working);
  }
  EXPECT_EQ(most, 2);
}

// The dual command's usable inputs: real WAV files inside the recordings
// folder, one outside it, none at all; with both, the mix comes first.
TEST_F(Delivery, DualCombineUsesTheWavFilesItCan) {
  TempDir outside;
  struct Case {
    std::string name;
    bool mic, loopback, mic_outside, fallback;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"both", true, true, false, false, ""},
      {"loop", false, true, true, false, ""},
      {"mic", true, false, false, false, ""},
      {"fallback", false, false, false, true, ""},
      {"none", false, false, true, false, "No audio files available to combine with video"},
  };
  auto driver = start_driver();
  for (const auto& c : cases) {
    fs::path video = home_.recordings() / ("capture-" + c.name + ".webm");
    fs::copy_file(capture_, video, fs::copy_options::overwrite_existing);
    fs::path mic = (c.mic_outside ? outside.path() : home_.recordings()) / (c.name + "_mic.wav");
    fs::path loopback = home_.recordings() / (c.name + "_loopback.wav");
    fs::path fallback = home_.recordings() / (c.name + "-fallback.wav");
    for (const auto& p : {mic, loopback, fallback})
      fs::copy_file(wav_, p, fs::copy_options::overwrite_existing);
    Json args = {{"videoPath", video.string()},
                 {"outputFilename", "dual-" + c.name + ".mp4"},
                 {"storageApiBaseUrl", url()},
                 {"durationSeconds", 3.0}};
    if (c.mic || c.mic_outside) args["micPath"] = mic.string();
    if (c.loopback) args["loopbackPath"] = loopback.string();
    if (c.fallback) args["fallbackAudioPath"] = fallback.string();
    std::size_t before = driver->events().size();
    Json reply = driver->call(cmd("combine_dual_audio_video_and_upload", args));
    if (!c.error.empty()) {
      EXPECT_EQ(reply["err"], c.error);
      EXPECT_TRUE(fs::exists(video) && fs::exists(mic)) << "nothing deleted";
      continue;
    }
    ASSERT_TRUE(reply.contains("ok")) << c.name << reply;
    EXPECT_FALSE(fs::exists(video)) << c.name;
    EXPECT_EQ(fs::exists(mic), !c.mic) << c.name << ": only a usable file is removed";
    EXPECT_EQ(fs::exists(loopback), !c.loopback) << c.name;
    EXPECT_EQ(fs::exists(fallback), !c.fallback) << c.name;
    std::vector<std::string> stages;
    auto events = driver->events();
    for (std::size_t i = before; i < events.size(); ++i)
      if (events[i]["event"] == "combine-progress") {
        std::string stage = events[i]["payload"]["stage"];
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
      }
    if (c.name == "both") {
      EXPECT_EQ(stages, (std::vector<std::string>{"audio", "video"}));
    } else {
      EXPECT_EQ(stages, std::vector<std::string>{"video"}) << c.name;
    }
  }
  EXPECT_EQ(driver->finish(), 0);
  for (const auto& f : fs::directory_iterator(home_.recordings()))
    EXPECT_NE(f.path().filename().string().rfind("mixed-", 0), 0u) << "the mix file is removed";
}

// An audio file goes only when its sound is the combined file's: captures
// with a stereo sound track of their own (more channels than the mono WAV
// of the meeting) and without one, by combine and upload copying codecs
// (whose remux once took the capture alone) and by the dual combine, whose
// screen share may end before the meeting: the meeting's sound is kept
// whole past the picture (the encode once ended it with the picture and
// deleted the rest), and "recording-integrity" tells the page.
TEST_F(Delivery, TheMeetingsSoundIsInTheCombinedFileBeforeItsFilesGo) {
  struct Case {
    std::string name;
    CaptureSpec capture;
    bool dual;
    double wav_seconds, sound_seconds;
    bool truncated;
  };
  const Case cases[] = {
      {"own-sound", {3, 3}, false, 3, 3, false},
      {"silent", {3, std::nullopt}, false, 3, 3, false},
      {"dual-own-sound", {3, 3}, true, 3, 3, false},
      {"dual-share-ended", {8, 20}, true, 20, 20, true},
  };
  // Each upload is held, so the file is there to be looked at.
  Json held = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) held.push_back({{"gate", "never"}});
  backend_.script("put", held);
  auto driver = start_driver();
  for (const auto& c : cases) {
    const fs::path video = home_.recordings() / ("capture-" + c.name + ".webm");
    make_capture(video, c.capture);
    const fs::path mic = home_.recordings() / (c.name + "_mic.wav");
    const fs::path loopback = home_.recordings() / (c.name + "_loopback.wav");
    Json args = {{"videoPath", video.string()},
                 {"outputFilename", "sound-" + c.name + ".mp4"},
                 {"storageApiBaseUrl", url()},
                 {"durationSeconds", 3.0}};
    std::vector<fs::path> sound = {mic};
    make_wav(mic, c.wav_seconds);
    if (c.dual) {
      make_wav(loopback, c.wav_seconds);
      sound.push_back(loopback);
      args["micPath"] = mic.string();
      args["loopbackPath"] = loopback.string();
    } else {
      args["audioPath"] = mic.string();
      args["copyCodecs"] = true;
    }
    Json reply = driver->call(cmd(
        c.dual ? "combine_dual_audio_video_and_upload" : "combine_audio_video_and_upload", args));
    if (!reply.contains("ok")) {
      ADD_FAILURE() << c.name << reply;
      continue;
    }
    const fs::path mp4 = reply["ok"]["localFilePath"].get<std::string>();
    EXPECT_EQ(video::probe_stream_formats("/usr/bin/ffmpeg", mp4).audio_format, "aac 48000 Hz mono")
        << c.name << ": the meeting's sound";
    EXPECT_NEAR(video::probe_stream_duration("/usr/bin/ffmpeg", mp4, "0:a:0").value_or(0),
                c.sound_seconds, 0.3)
        << c.name;
    const auto integrity = named(driver->events(), "recording-integrity");
    ASSERT_FALSE(integrity.empty()) << c.name;
    EXPECT_EQ(integrity.back()["truncated"], c.truncated) << c.name;
    EXPECT_NEAR(integrity.back()["audioSeconds"].get<double>(), c.sound_seconds, 0.3) << c.name;
    for (const auto& f : sound) EXPECT_FALSE(fs::exists(f)) << c.name << " " << f;
    EXPECT_FALSE(fs::exists(video)) << c.name;
  }
  driver->kill_hard();
}

// A capture that a sink of another process is still recording is no one's
// input: the combines and the join refuse it before they read it, and the
// capture, its manifest entry and the recording go on whole.
TEST_F(Delivery, ACaptureBeingRecordedIsRefusedAsAnInput) {
  const std::vector<std::string> commands = {"combine_audio_video_and_upload",
                                             "combine_dual_audio_video_and_upload",
                                             "combine_audio_video", "concat_recording_segments"};
  DriverRun recorder(env());
  auto driver = start_driver();
  const fs::path other = home_.recordings() / "other.webm";
  fs::copy_file(capture_, other);
  const std::uint64_t size = fs::file_size(capture_);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& command = commands[i];
    const std::string name = "live-" + std::to_string(i);
    const fs::path live = home_.recordings() / (name + ".webm");
    ASSERT_TRUE(
        recorder
            .call(cmd("start_recording_sink",
                      {{"filename", name}, {"mime", "video/webm"}, {"storageApiBaseUrl", url()}}))
            .contains("ok"))
        << command;
    ASSERT_TRUE(recorder.call(bytes_cmd("append_recording_sink", capture_)).contains("ok"));
    // The chunk is on disk before the other process looks at the file.
    ASSERT_TRUE(wait_events(recorder, [&](const std::vector<Json>&) {
      std::error_code ec;
      return fs::file_size(live, ec) == size;
    })) << command;
    const fs::path audio = home_.recordings() / (name + ".wav");
    fs::copy_file(wav_, audio);
    Json args = {{"videoPath", live.string()},
                 {"outputFilename", "out-" + name},
                 {"storageApiBaseUrl", url()}};
    args[command.find("dual") != std::string::npos ? "micPath" : "audioPath"] = audio.string();
    if (command == "concat_recording_segments")
      args = {{"segmentPaths", {live.string(), other.string()}}, {"outputFilename", "out-" + name}};
    Json reply = driver->call(cmd(command, args));
    EXPECT_EQ(reply["err"], "Recording input is being written by another task: " + live.string())
        << command << reply;
    EXPECT_TRUE(fs::exists(audio)) << command;
    EXPECT_TRUE(fs::exists(other)) << command;
    EXPECT_FALSE(fs::exists(home_.recordings() / ("out-" + name + ".mp4"))) << command;
    const std::string manifest =
        read_file(home_.home() / ".local/share" / "QuorvellaAI" / "recording_manifest.json");
    EXPECT_NE(manifest.find(live.string()), std::string::npos) << command << ": the entry stays";
    ASSERT_TRUE(recorder.call(bytes_cmd("append_recording_sink", wav_)).contains("ok"));
    Json done = recorder.call(cmd("finalize_recording_sink"));
    EXPECT_EQ(done["ok"]["bytes"], size + fs::file_size(wav_)) << command << done;
    EXPECT_EQ(fs::file_size(live), size + fs::file_size(wav_)) << command;
  }
  EXPECT_EQ(recorder.finish(), 0);
  EXPECT_EQ(driver->finish(), 0);
  EXPECT_TRUE(journal().empty());
}

// A combined recording that the journal cannot take keeps its inputs and
// manifest entry, is still answered, starts no upload and says so.
TEST_F(Delivery, AJournalWriteThatFailsKeepsTheInputs) {
  const fs::path data = home_.home() / ".local/share" / "QuorvellaAI";
  const fs::path journal_file = data / "pending_uploads.json";
  struct Case {
    std::string tag;
    bool full_disk;  // else a folder stands where the journal goes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder", false, "rename failed: Is a directory (os error 21)"},
      {"full", true, "temp write failed: No space left on device (os error 28)"},
  };
  auto driver = start_driver();
  for (const auto& c : cases) {
    std::optional<testing::SmallDisk> disk;
    if (c.full_disk) {
      disk.emplace(data, 256u << 10);
      if (!disk->mounted()) {
        // Mounting needs root; the folder row still runs.
        std::cout << "full-disk row skipped: cannot mount a tmpfs: " << std::strerror(errno)
                  << std::endl;
        continue;
      }
    } else {
      fs::create_directories(journal_file);
    }
    Json call = combine_call(c.tag);
    const fs::path video = call["args"]["videoPath"].get<std::string>();
    const fs::path audio = call["args"]["audioPath"].get<std::string>();
    const std::string manifest =
        json::pretty(Json::array({{{"raw_path", video.string()},
                                   {"mime", "video/webm"},
                                   {"state", "captured"},
                                   {"storage_api_base_url", url()},
                                   {"summarize_api_base_url", url()},
                                   {"bytes", fs::file_size(video)},
                                   {"started_at", "2026-12-15T20:00:00+00:00"},
                                   {"updated_at", "2026-12-15T20:00:00+00:00"},
                                   {"group_id", ""},
                                   {"segment_index", 0}}}));
    write_file(data / "recording_manifest.json", manifest);
    if (disk) disk->fill(0);
    const std::size_t before = driver->events().size();

    Json reply = driver->call(call);
    const std::string mp4 = (home_.recordings() / ("meeting-" + c.tag + ".mp4")).string();
    ASSERT_TRUE(reply.contains("ok")) << c.tag << reply;
    EXPECT_EQ(json::compact(reply["ok"]),
              json::compact(Json{{"localFilePath", mp4}, {"isSummarizing", false}}));
    EXPECT_TRUE(fs::exists(mp4)) << c.tag;
    EXPECT_TRUE(fs::exists(video) && fs::exists(audio)) << c.tag << ": the inputs stay";
    // The entry stays, with the combine that was to deliver it entered
    // where the manifest's disk could take it.
    Json kept = *json::parse(manifest);
    if (!c.full_disk) kept[0]["combine"] = {{"output", mp4}, {"sound", {audio.string()}}};
    EXPECT_EQ(read_file(data / "recording_manifest.json"), json::pretty(kept)) << c.tag;
    auto events = driver->events();
    std::vector<Json> statuses =
        named(std::vector<Json>(events.begin() + static_cast<long>(before), events.end()),
              "storage-upload-status");
    ASSERT_EQ(statuses.size(), 1u) << c.tag;
    EXPECT_EQ(json::compact(statuses[0]),
              json::compact(Json{{"error",
                                  "Upload not started: the upload journal could not be "
                                  "written (" +
                                      c.error + "); the recording's source files are kept"},
                                 {"filePath", mp4},
                                 {"source", "live"},
                                 {"status", "FAILED"}}))
        << c.tag;
    disk.reset();
    if (!c.full_disk) fs::remove(journal_file);
    EXPECT_TRUE(journal().empty()) << c.tag;
  }
  EXPECT_EQ(driver->finish(), 0);
  EXPECT_NE(driver->out().find("recording could not be entered in the upload journal"),
            std::string::npos)
      << driver->out();
  EXPECT_TRUE(backend_.requests("upload-link").empty()) << "no upload started";
  EXPECT_TRUE(backend_.requests("summary").empty());
}

// A journal that exists but cannot be opened (no descriptor left) is left
// as it is by a change; the next retry pass still finds every entry.
TEST_F(Delivery, AJournalThatCannotBeOpenedIsLeftAsItIs) {
  std::vector<services::PendingUpload> entries;
  for (int i = 0; i < 3; ++i) {
    services::PendingUpload e;
    e.mp4_path = (home_.recordings() / ("kept-" + std::to_string(i) + ".mp4")).string();
    write_file(e.mp4_path, "mp4");
    e.output_filename = "kept.mp4";
    e.storage_api_base_url = url();
    e.storage_done = true;
    e.tracking_key = "trk-kept-" + std::to_string(i);
    entries.push_back(e);
  }
  const fs::path data = home_.home() / ".local/share" / "QuorvellaAI";
  const std::string text = *services::serialize_journal(entries);
  write_file(data / "pending_uploads.json", text);

  auto driver = start_driver();
  // Every descriptor from here on is refused: the journal cannot be opened.
  struct rlimit starved {
    0, 0
  }, saved{};
  ASSERT_EQ(::prlimit(driver->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  starved.rlim_max = saved.rlim_max;
  ASSERT_EQ(::prlimit(driver->pid(), RLIMIT_NOFILE, &starved, nullptr), 0);
  EXPECT_EQ(
      json::compact(driver->call(cmd("notify_summary_complete", {{"trackingKey", "trk-kept-1"}}))),
      R"({"ok":null})");
  ASSERT_EQ(::prlimit(driver->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);

  EXPECT_EQ(read_file(data / "pending_uploads.json"), text) << "left as it is";
  for (const auto& f : fs::directory_iterator(data))
    EXPECT_EQ(f.path().filename().string().find(".unreadable-"), std::string::npos)
        << "nothing kept aside: " << f.path();
  EXPECT_TRUE(fs::exists(entries[1].mp4_path));

  EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 3) << driver->err();
  EXPECT_EQ(driver->finish(), 0);
  auto summarizing = named(driver->events(), "summarize-status");
  ASSERT_EQ(summarizing.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(summarizing[i]["data"]["statusConvert"]["trackingKey"],
              "trk-kept-" + std::to_string(i));
  EXPECT_NE(driver->out().find("upload journal could not be read; change not saved"),
            std::string::npos)
      << driver->out();
}

// A PUT refused with a 256 MiB body: the driver reads only the first MiB of
// it and quotes only its first 500 characters, cut between characters.
TEST_F(Delivery, AHugeRefusalBodyIsReadAndQuotedOnlyInPart) {
  const std::string pattern = "Zoë's storage is down. ";  // one two-byte character
  constexpr std::uint64_t kBody = 256ULL << 20;
  backend_.script("put",
                  Json::array({{{"status", 500}, {"body", pattern}, {"body_bytes", kBody}}}));
  auto driver = start_driver();
  ASSERT_TRUE(driver->call(combine_call("h", false)).contains("ok"));
  ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1), 120s));
  long peak_kib = 0;
  {
    std::ifstream status("/proc/" + std::to_string(driver->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stol(line.substr(6));
  }
  EXPECT_EQ(driver->finish(), 0);
  EXPECT_GT(peak_kib, 0);
  // AddressSanitizer keeps up to 256 MiB of freed memory in quarantine, so
  // the driver's peak in that build counts it on top; ThreadSanitizer's
  // shadow takes four words for each word the program touches, and its
  // metadata half as much again.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kQuarantineKib = 256 * 1024;
  constexpr long kShadowFactor = 1;
#elif defined(__SANITIZE_THREAD__)
  constexpr long kQuarantineKib = 0;
  constexpr long kShadowFactor = 6;
#else
  constexpr long kQuarantineKib = 0;
  constexpr long kShadowFactor = 1;
#endif
  EXPECT_LT(peak_kib, kShadowFactor * 128 * 1024 + kQuarantineKib) << "peak resident memory, KiB";

  std::string quoted;
  for (std::size_t i = 0; quoted.size() < 600; ++i) quoted += pattern[i % pattern.size()];
  // 500 characters: the pattern holds 23 characters in 24 bytes.
  std::size_t cut = 0;
  for (std::size_t chars = 0; chars < 500; ++chars)
    cut += (static_cast<unsigned char>(quoted[cut]) >= 0xc0) ? 2 : 1;
  quoted.resize(cut);
  auto status = named(driver->events(), "storage-upload-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["error"],
            "Upload to signed URL failed (500 Internal Server Error): " + quoted);
  auto puts = backend_.requests("put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_LT(puts[0].value("reply_bytes_sent", kBody), 64ULL << 20) << "the transfer stopped";

  // Every console line and the log file stay short.
  std::size_t longest = 0;
  std::istringstream out(driver->out() + driver->err());
  for (std::string line; std::getline(out, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 4096u);
  std::uintmax_t logged = 0;
  for (const auto& f :
       fs::directory_iterator(home_.home() / ".local/share" / "QuorvellaAI" / "logs"))
    logged += fs::file_size(f.path());
  EXPECT_LT(logged, 256u * 1024) << "log bytes";
  EXPECT_EQ(journal().size(), 1u) << "the recording stays for a retry";
}

// A Recordings folder that is away for a while (renamed, a drive not
// mounted, no permission) proves nothing about its files: their entries
// stay, with one warning per pass, and the recording is delivered once the
// folder is back. Only a file absent from a folder that is there leaves.
TEST_F(Delivery, AFolderThatIsAwayDropsNoEntry) {
  const fs::path kept = home_.recordings() / "meeting-away.mp4";
  const fs::path gone = home_.recordings() / "meeting-gone.mp4";
  write_file(kept, std::string(64 * 1024, 'k'));
  const std::uint64_t device = device_of(home_.recordings());
  write_journal_json({with_device(entry(kept), device), with_device(entry(gone), device)});
  const fs::path away = home_.recordings().string() + ".away";
  fs::rename(home_.recordings(), away);
  auto driver = start_driver();
  for (int pass = 0; pass < 2; ++pass)
    EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 0) << "nothing can be checked";
  ASSERT_EQ(journal().size(), 2u) << "both entries kept";

  fs::rename(away, home_.recordings());
  EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 1);
  ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1)));
  EXPECT_EQ(driver->finish(), 0);
  EXPECT_EQ(named(driver->events(), "storage-upload-status")[0]["status"], "DONE");
  EXPECT_EQ(backend_.requests("put").size(), 1u);
  EXPECT_TRUE(journal().empty()) << "delivered, and the absent file's entry dropped";
  EXPECT_FALSE(fs::exists(kept)) << "deleted once delivered";

  const std::string printed = driver->out() + driver->err();
  std::size_t warnings = 0;
  for (auto at = printed.find("recordings cannot be reached"); at != std::string::npos;
       at = printed.find("recordings cannot be reached", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u) << "one per pass: " << printed;
}

// A drive mounted at the Recordings folder, or at a folder inside it, and
// taken away: its mount point is then an empty folder that is there, which
// proves nothing about the recordings on the drive. Their entries stay, and
// the pass with the drive back delivers them; a file deleted by hand from
// the drive while it is there still leaves.
TEST_F(Delivery, ARecordingOnADriveThatIsNotMountedKeepsItsEntry) {
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"the Recordings folder", home_.recordings()},
      {"a folder inside it", home_.recordings() / "drive"},
  };
  int medium = 0;
  for (const auto& [name, mount_point] : cases) {
    SCOPED_TRACE(name);
    backend_.reset();
    RemovableDrive drive(media_.path() / ("medium-" + std::to_string(medium++)));
    if (!drive.usable()) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
    fs::create_directories(mount_point);
    ASSERT_TRUE(drive.attach(mount_point));
    const fs::path kept = mount_point / "meeting-drive.mp4";
    const fs::path deleted = mount_point / "meeting-deleted.mp4";
    write_file(kept, std::string(64 * 1024, 'd'));
    ASSERT_EQ(device_of(kept), drive.device());
    write_journal_json(
        {with_device(entry(kept), drive.device()), with_device(entry(deleted), drive.device())});
    ASSERT_TRUE(drive.detach());
    ASSERT_TRUE(fs::is_directory(mount_point) && fs::is_empty(mount_point));

    auto driver = start_driver();
    EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 0);
    EXPECT_EQ(journal().size(), 2u) << "nothing is proven gone while the drive is away";
    ASSERT_TRUE(drive.attach(mount_point));
    EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 1);
    ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1)));
    EXPECT_EQ(driver->finish(), 0);
    EXPECT_EQ(named(driver->events(), "storage-upload-status")[0]["status"], "DONE");
    auto puts = backend_.requests("put");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(read_file(puts[0]["file"].get<std::string>()), std::string(64 * 1024, 'd'));
    EXPECT_TRUE(journal().empty()) << "delivered, and the deleted file's entry dropped";
    EXPECT_FALSE(fs::exists(kept)) << "deleted once delivered";
  }
}

// From the moment combine and upload writes a recording's journal entry to
// the start of its uploads, the recording counts as being delivered: a
// retry pass that comes in between (here while the combine waits for the
// recording manifest, which the test holds) leaves it to the live uploads.
TEST_F(Delivery, APassBetweenACombinesEntryAndItsUploadsStartsNothing) {
  const fs::path video = home_.recordings() / "capture-gap.mp4";
  const fs::path audio = home_.recordings() / "audio-gap.wav";
  make_long_inputs(video, audio);
  auto driver = start_driver();
  driver->send(cmd("combine_audio_video_and_upload", {{"videoPath", video.string()},
                                                      {"audioPath", audio.string()},
                                                      {"outputFilename", "meeting-gap.mp4"},
                                                      {"storageApiBaseUrl", url()}}));
  // Encoding: the output is claimed and the manifest free until the end.
  ASSERT_TRUE(wait_events(*driver, count_of("combine-progress", 1), 120s));
  std::optional<json_file::FileLock> manifest(std::in_place, home_.manifest());
  ASSERT_TRUE(manifest->locked());
  ASSERT_TRUE(journal().empty()) << "the encode was still running";
  ASSERT_TRUE(wait_events(
      *driver, [&](const std::vector<Json>&) { return journal().size() == 1; }, 120s));
  EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 0) << "being delivered already";
  manifest.reset();
  Json combined = driver->reply();
  ASSERT_TRUE(combined.contains("ok")) << combined;
  ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1)));
  EXPECT_EQ(driver->finish(), 0);
  EXPECT_EQ(backend_.requests("put").size(), 1u) << "one PUT";
  auto storage = named(driver->events(), "storage-upload-status");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0]["source"], "live");
  EXPECT_EQ(storage[0]["status"], "DONE");
}

// A pass that takes a while (hundreds of entries whose files are gone, each
// one a rewrite of the journal) while a live combine and upload finishes its
// delivery: when the pass comes to that recording it acts on the entry as it
// is then (stored, summary accepted), so nothing goes up a second time.
TEST_F(Delivery, ASlowPassDoesNotDeliverAgainWhatALiveUploadDelivered) {
  constexpr std::size_t kGone = 300;
  const std::uint64_t device = device_of(home_.recordings());
  Json gone = Json::array();
  for (std::size_t i = 0; i < kGone; ++i)
    gone.push_back(
        with_device(entry(home_.recordings() / ("gone-" + std::to_string(i) + ".mp4")), device));
  write_journal_json(gone);
  backend_.script("put", Json::array({{{"gate", "put"}}}));
  backend_.script("summary", Json::array({{{"gate", "summary"}}}));
  auto driver = start_driver();
  ASSERT_TRUE(driver->call(combine_call("live")).contains("ok"));
  ASSERT_TRUE(backend_.wait_held("put"));
  ASSERT_TRUE(backend_.wait_held("summary"));
  ASSERT_EQ(journal().size(), kGone + 1);

  driver->send(cmd("retry_pending_uploads"));
  // The pass has read its list once it has dropped the first gone entry.
  ASSERT_TRUE(
      wait_events(*driver, [&](const std::vector<Json>&) { return journal().size() < kGone + 1; }));
  backend_.open_gate("put");
  backend_.open_gate("summary");
  ASSERT_TRUE(wait_events(*driver, [](const std::vector<Json>& events) {
    return !named(events, "storage-upload-status").empty() &&
           !named(events, "summarize-status").empty();
  }));
  ASSERT_GT(journal().size(), 1u) << "the live delivery ended while the pass was still busy";
  EXPECT_EQ(driver->reply()["ok"], 1) << "the live recording was due; the others were gone";
  EXPECT_EQ(driver->finish(), 0);

  EXPECT_EQ(backend_.requests("upload-link").size(), 1u);
  EXPECT_EQ(backend_.requests("put").size(), 1u) << "one PUT";
  EXPECT_EQ(backend_.requests("summary").size(), 1u) << "one summary request";
  auto storage = named(driver->events(), "storage-upload-status");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0]["source"], "live");
  auto summaries = named(driver->events(), "summarize-status");
  ASSERT_EQ(summaries.size(), 2u) << "the live answer, then the pass's announcement of it";
  EXPECT_EQ(summaries[1]["source"], "retry");
  EXPECT_EQ(summaries[1]["data"], summaries[0]["data"]) << "one tracking key";
  auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].storage_done);
}

// A recording that the summary refuses for good ("File too small"), whose
// store is down for two passes: the summary half ends at its second
// refusal, the storage half goes on and stores the file on the third pass.
// The entry is then retired with its storage done, and the file kept.
TEST_F(Delivery, ASummarysRefusalNeverAbandonsTheStorageUpload) {
  const fs::path mp4 = home_.recordings() / "meeting-small.mp4";
  const std::string content(64 * 1024, 's');
  write_file(mp4, content);
  write_journal({entry(mp4, true)});
  backend_.script("put", Json::array({{{"status", 503}}, {{"status", 503}}}));
  // Each pass comes after the back-off of the one before (5, then 10
  // minutes), the last one after the third attempt's 20.
  const std::vector<long> clocks = {0, 5 * 60, 15 * 60};
  for (std::size_t pass = 0; pass < clocks.size(); ++pass) {
    SCOPED_TRACE(pass);
    auto driver = start_driver(clocks[pass]);
    EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 1);
    ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1)));
    EXPECT_EQ(driver->finish(), 0);
    EXPECT_EQ(named(driver->events(), "storage-upload-status")[0]["status"],
              pass < 2 ? "FAILED" : "DONE");
    auto summary = named(driver->events(), "summarize-status");
    ASSERT_EQ(summary.size(), pass < 2 ? 1u : 0u) << "refused twice, the summary half has ended";
    if (pass < 2) {
      EXPECT_EQ(summary[0]["error"].get<std::string>().rfind("File too small", 0), 0u);
    }
  }
  auto puts = backend_.requests("put");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_TRUE(read_file(puts[2]["file"].get<std::string>()) == content) << "stored";
  EXPECT_TRUE(backend_.requests("summary").empty());

  auto last = start_driver(35 * 60);
  EXPECT_EQ(last->call(cmd("retry_pending_uploads"))["ok"], 0);
  EXPECT_EQ(last->finish(), 0);
  auto retired = named(last->events(), "upload-retired");
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(json::compact(retired[0]), json::compact(Json{{"attempts", 3},
                                                          {"filePath", mp4.string()},
                                                          {"storageDone", true},
                                                          {"summaryDone", false}}));
  EXPECT_TRUE(fs::exists(mp4)) << "without its summary the recording stays on disk";
  EXPECT_EQ(backend_.requests("put").size(), 3u);
}

// A recording appended to, or written over in place, after its PUT read the
// last byte: the store holds the bytes from before, so the file is neither
// taken as stored nor deleted. The next pass uploads it as it is now, and
// only then is it deleted.
TEST_F(Delivery, ARecordingChangedAfterItsUploadReadItIsUploadedAgain) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"appended",
       [](const fs::path& file) {
         std::ofstream(file, std::ios::binary | std::ios::app) << std::string(4096, '+');
       }},
      {"written over in place",
       [](const fs::path& file) {
         std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(1024);
         out << std::string(4096, '#');
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    backend_.reset();
    const fs::path mp4 = home_.recordings() / "meeting-changed.mp4";
    const std::string before(64 * 1024, '1');
    write_file(mp4, before);
    // Any later write gives the file another modification time.
    fs::last_write_time(mp4, fs::last_write_time(mp4) - std::chrono::hours(1));
    write_journal({entry(mp4)});
    backend_.script("put", Json::array({{{"gate", "put"}}}));
    {
      auto driver = start_driver();
      EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 1);
      ASSERT_TRUE(backend_.wait_held("put")) << "the PUT has read the whole file";
      change(mp4);
      backend_.open_gate("put");
      ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1)));
      EXPECT_EQ(driver->finish(), 0);
      EXPECT_NE((driver->out() + driver->err()).find("recording changed after it was read"),
                std::string::npos);
    }
    const std::string now = read_file(mp4);
    ASSERT_NE(now, before);
    EXPECT_TRUE(read_file(backend_.requests("put")[0]["file"].get<std::string>()) == before);
    auto entries = journal();
    ASSERT_EQ(entries.size(), 1u) << "kept, with its entry";
    EXPECT_FALSE(entries[0].storage_done);

    auto next = start_driver(5 * 60);
    EXPECT_EQ(next->call(cmd("retry_pending_uploads"))["ok"], 1);
    ASSERT_TRUE(wait_events(*next, count_of("storage-upload-status", 1)));
    EXPECT_EQ(next->finish(), 0);
    auto puts = backend_.requests("put");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_TRUE(read_file(puts[1]["file"].get<std::string>()) == now) << "uploaded as it is now";
    EXPECT_FALSE(fs::exists(mp4)) << "deleted once what is stored is the file";
    EXPECT_TRUE(journal().empty());
  }
}

// A file renamed over the recording's path while its PUT runs was never
// uploaded: it stays on disk, and its entry stays to deliver it.
TEST_F(Delivery, AFileRenamedOverDuringItsUploadIsKept) {
  const fs::path mp4 = home_.recordings() / "meeting-swap.mp4";
  write_file(mp4, std::string(64 * 1024, '1'));
  write_journal({entry(mp4)});
  backend_.script("put", Json::array({{{"gate", "put"}}}));
  auto driver = start_driver();
  EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 1);
  ASSERT_TRUE(backend_.wait_held("put"));
  const std::string second(48 * 1024, '2');
  write_file(home_.recordings() / "next.part", second);
  fs::rename(home_.recordings() / "next.part", mp4);
  backend_.open_gate("put");
  ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1)));
  EXPECT_EQ(driver->finish(), 0);
  EXPECT_EQ(named(driver->events(), "storage-upload-status")[0]["status"], "DONE");
  ASSERT_TRUE(fs::exists(mp4)) << "the new file is not deleted";
  EXPECT_EQ(read_file(mp4), second);
  auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].storage_done) << "the new file is still to be delivered";
  EXPECT_NE((driver->out() + driver->err()).find("recording replaced during its upload"),
            std::string::npos);
}

// A store that answers 200 but holds only the first KiB: the upload failed,
// the recording and its entry stay.
TEST_F(Delivery, AStoreThatHoldsLessThanWasSentIsNoDelivery) {
  const fs::path mp4 = home_.recordings() / "meeting-short.mp4";
  const std::string content(512 * 1024, 's');
  write_file(mp4, content);
  write_journal({entry(mp4)});
  for (const bool stored_length : {true, false}) {
    SCOPED_TRACE(stored_length);
    backend_.reset();
    backend_.script("put",
                    Json::array({{{"store_bytes", 1024}, {"stored_length", stored_length}}}));
    // The second pass is an hour later: past the back-off.
    auto driver = start_driver(stored_length ? 0 : 3600);
    EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 1);
    ASSERT_TRUE(wait_events(*driver, count_of("storage-upload-status", 1)));
    EXPECT_EQ(driver->finish(), 0);
    auto status = named(driver->events(), "storage-upload-status")[0];
    EXPECT_EQ(status["status"], "FAILED");
    const std::string error = status["error"];
    EXPECT_EQ(error.rfind("Upload to signed URL failed (200 OK): the store", 0), 0u) << error;
    EXPECT_EQ(read_file(mp4), content) << "the recording is kept";
    auto entries = journal();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].storage_done);
    EXPECT_EQ(entries[0].storage_terminal_failures, 0u) << "worth another attempt";
  }
}

// A back end or proxy that echoes the request: neither token (as it is,
// JSON-escaped or percent-encoded), nor a bearer value, nor the signed link's
// parameters (in another order) reach an event, the console, the log file or
// a report.
TEST_F(Delivery, AnEchoingBackEndGetsNoSecretIntoAnyText) {
  const std::string access = "acc/e2e+echo=", refresh = "ref/e2e+echo=";
  const std::vector<std::string> forms = {
      access,
      refresh,
      "acc\\/e2e+echo=",
      "ref\\/e2e+echo=",
      "acc%2Fe2e%2Becho%3D",
      "ref%2fe2e%2becho%3d",
  };
  const std::string echo = "denied for {authorization}; {\"token\":\"acc\\/e2e+echo=\"," +
                           std::string("\"refresh\":\"ref\\/e2e+echo=\"}; ") +
                           "form: access=acc%2Fe2e%2Becho%3D&refresh=ref%2fe2e%2becho%3d; "
                           "also Bearer other.token-value and " +
                           refresh;
  backend_.script("upload-link", Json::array({{{"status", 403}, {"body", echo}}}));
  backend_.script("summary", Json::array({{{"status", 403}, {"body", echo}}}));
  backend_.script(
      "put",
      Json::array({{{"status", 403}, {"body", "<Error><Query>{query_reversed}</Query></Error>"}}}));
  const fs::path a = home_.recordings() / "meeting-echo-a.mp4";
  const fs::path b = home_.recordings() / "meeting-echo-b.mp4";
  write_file(a, std::string(600 * 1000, 'a'));
  write_file(b, std::string(600 * 1000, 'b'));
  write_journal({entry(a, true), entry(b)});
  ReportReceiver receiver;
  auto driver = start_driver(
      std::nullopt, {{"SENTRY_DSN", receiver.dsn()}, {"QXR_TEST_REPORT_CA", receiver.ca()}}, access,
      refresh);
  EXPECT_EQ(driver->call(cmd("retry_pending_uploads"))["ok"], 2);
  ASSERT_TRUE(wait_events(*driver, [](const std::vector<Json>& events) {
    return named(events, "storage-upload-status").size() == 2 &&
           named(events, "summarize-status").size() == 1;
  }));
  EXPECT_EQ(driver->finish(), 0);

  std::vector<std::string> texts = {driver->out(), driver->err()};
  for (const auto& e : driver->events()) texts.push_back(json::compact(e));
  for (const auto& f :
       fs::directory_iterator(home_.home() / ".local/share" / "QuorvellaAI" / "logs"))
    texts.push_back(read_file(f.path()));
  auto reports = receiver.received();
  EXPECT_FALSE(reports.empty()) << "the failures were reported";
  for (const auto& r : reports) texts.push_back(r.body);

  std::vector<std::string> secrets = forms;
  secrets.push_back("other.token-value");
  for (const auto& link : backend_.requests("upload-link")) {
    if (!link.contains("link")) continue;
    const std::string text = link["link"];
    secrets.push_back(text.substr(text.find("X-Goog-Signature=") + 17));
    secrets.push_back("X-Goog-Expires=900");
    secrets.push_back("fake%2Fauto");
  }
  ASSERT_EQ(backend_.requests("put").size(), 1u) << "one link was signed and refused";
  for (const auto& text : texts)
    for (const auto& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked: " << text;
  // What is left of the replies still says what went wrong.
  auto storage = named(driver->events(), "storage-upload-status");
  const std::string both = json::compact(storage[0]) + json::compact(storage[1]);
  EXPECT_NE(both.find("Upload link request failed (403 Forbidden): denied for Bearer [scrubbed]"),
            std::string::npos)
      << both;
  EXPECT_NE(both.find("Upload to signed URL failed (403 Forbidden): <Error><Query>"),
            std::string::npos)
      << both;
}

}  // namespace
}  // namespace qxr::testing
