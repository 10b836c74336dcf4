/*
 * Drives the batched-save commands (init, append of chunk batches, finalize) through a Driver
 * inside a PrivateHome and checks each JSON reply, the bytes left under the recordings folder and
 * the console lines. The helpers at the top build each command's JSON, with chunks sent as arrays
 * of byte values. The tests cover a whole save, a table of edge cases, a symbolic link at the
 * name, a name that the recording sink holds, finalize answering a path only for a save whose
 * every append completed, and a driver killed mid-append. Every test uses a fresh home so no file
 * or manifest carries over, and every driver is expected to exit with status 0.
 */
#include "video/batched_save.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "video/support.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;
using testing::cmd;
using testing::Driver;
using testing::PrivateHome;

// Turns each string into a JSON array of its byte values, read as unsigned char so that every
// value stays in 0..255; for example {"ab", "cd"} gives [[97,98],[99,100]]. An empty string gives
// an empty inner array, which still counts as a chunk.
Json chunks_of(std::initializer_list<std::string> chunks) {
  Json out = Json::array();
  for (const auto& c : chunks) {
    Json bytes = Json::array();
    for (unsigned char b : c) bytes.push_back(b);
    out.push_back(bytes);
  }
  return out;
}

Json init(const std::string& name) {
  return cmd("init_video_recording_save", {{"filename", name}});
}
// By default this is batch 0 of 1, the single-batch form that most cases send. batchIndex is
// 0-based, while the console prints it 1-based: index 0 of 3 is logged as "batch 1/3".
Json append(const std::string& name, Json chunks, unsigned index = 0, unsigned total = 1) {
  return cmd("append_video_chunks", {{"filename", name},
                                     {"chunks", std::move(chunks)},
                                     {"batchIndex", index},
                                     {"totalBatches", total}});
}
Json finalize(const std::string& name) {
  return cmd("finalize_video_recording_save", {{"filename", name}});
}

// Needs an exact match against a whole captured console line, so a line with extra text does not
// count.
bool printed(Driver& d, const std::string& line) {
  auto console = d.console();
  return std::find(console.begin(), console.end(), line) != console.end();
}

TEST(BatchedSaveDrive, AWholeSaveInThreeBatches) {
  PrivateHome home;
  const std::string path = (home.recordings() / "meeting-42.webm").string();
  Driver d(home.env());
  // Init replies with the chunk size and the resolved path, with .webm added to the bare name, and
  // it leaves an empty file there.
  EXPECT_EQ(json::compact(d.call(init("meeting-42"))),
            json::compact(Json{{"ok", Json{{"chunk_size", 1048576}, {"path", path}}}}));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(d.call(append("meeting-42", chunks_of({"ab", "cd"}), 0, 3))["ok"].is_null());
  EXPECT_TRUE(d.call(append("meeting-42", chunks_of({"efg"}), 1, 3))["ok"].is_null());
  // The empty middle chunk adds no bytes but still counts, which is why the third log line says "3
  // chunks" for "h", "" and "ij".
  EXPECT_TRUE(d.call(append("meeting-42", chunks_of({"h", "", "ij"}), 2, 3))["ok"].is_null());
  EXPECT_EQ(d.call(finalize("meeting-42"))["ok"], path);
  EXPECT_EQ(d.finish(), 0);
  // The three batches concatenate in order: 4 + 3 + 3 = 10 bytes.
  EXPECT_EQ(testing::read_file(path), "abcdefghij");
  for (const char* line : {"Initializing video recording save: meeting-42",
                           "Appending video chunks - batch 1/3 (2 chunks)",
                           "Appending video chunks - batch 2/3 (1 chunks)",
                           "Appending video chunks - batch 3/3 (3 chunks)",
                           "Finalizing video recording save: meeting-42"})
    EXPECT_TRUE(printed(d, line)) << line;
  EXPECT_TRUE(printed(d, "Will save to: " + path));
  // Only the first batch's write line ("ab" + "cd", 4 bytes) is checked; the final line reports
  // the 10-byte total.
  EXPECT_TRUE(printed(d, "Wrote 4 bytes to " + path));
  EXPECT_TRUE(printed(d, "Video saved successfully: " + path + " (10 bytes)"));
}

// Each case runs in its own home. A step reply of "" accepts any reply carrying "ok", "path"
// requires ok to equal the x.webm path, and any other text must equal the compact reply.
TEST(BatchedSaveDrive, EdgeCases) {
  struct Step {
    Json call;
    std::string reply;  // the compact reply line
  };
  struct Case {
    std::string label;
    std::string existing;  // content of x.webm before the steps ("" for none)
    std::vector<Step> steps;
    std::optional<std::string> content;  // of x.webm afterwards; none: no file
  };
  // The mp4 case shows that an x.mp4 name still lands at x.webm, so one `file` path serves every
  // case. The backslash case is refused as unsafe by all three commands and creates nothing.
  const Case cases[] = {
      {"init empties an existing file",
       "old bytes",
       {{init("x"), ""}, {append("x", chunks_of({"new"})), R"({"ok":null})"}},
       "new"},
      {"append without init creates the file",
       "",
       {{append("x", chunks_of({"a", "b"})), R"({"ok":null})"}},
       "ab"},
      {"an empty batch creates the file", "", {{append("x", Json::array()), R"({"ok":null})"}}, ""},
      {"finalize of an empty file",
       "",
       {{init("x"), ""}, {finalize("x"), R"({"err":"Video file was created but is empty"})"}},
       ""},
      {"finalize of a name never saved",
       "",
       {{finalize("x"),
         R"x({"err":"Failed to get file metadata: No such file or directory (os error 2)"})x"}},
       std::nullopt},
      {"an mp4 name is saved as webm",
       "",
       {{init("x.mp4"), ""},
        {append("x.mp4", chunks_of({"v"})), R"({"ok":null})"},
        {finalize("x.mp4"), "path"}},
       "v"},
      {"a folder part",
       "",
       {{init("a\\x"), R"({"err":"Unsafe recording filename: a\\x"})"},
        {append("a\\x", chunks_of({"v"})), R"({"err":"Unsafe recording filename: a\\x"})"},
        {finalize("a\\x"), R"({"err":"Unsafe recording filename: a\\x"})"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    PrivateHome home;
    const fs::path file = home.recordings() / "x.webm";
    // An empty `existing` means no file is written beforehand, so no case can start from an
    // existing empty file.
    if (!c.existing.empty()) testing::write_file(file, c.existing);
    Driver d(home.env());
    for (const auto& step : c.steps) {
      auto reply = d.call(step.call);
      if (step.reply == "path") {
        EXPECT_EQ(reply["ok"], file.string()) << c.label;
      } else if (!step.reply.empty()) {
        EXPECT_EQ(json::compact(reply), step.reply) << c.label;
      } else {
        EXPECT_TRUE(reply.contains("ok")) << c.label << ": " << json::compact(reply);
      }
    }
    EXPECT_EQ(d.finish(), 0);
    if (c.content) {
      EXPECT_EQ(testing::read_file(file), *c.content) << c.label;
      EXPECT_TRUE(fs::exists(file)) << c.label;
    } else {
      // For cases that expect no file, the recordings folder must be absent or empty, meaning that
      // nothing at all was created under it.
      EXPECT_FALSE(fs::exists(home.recordings()) && !fs::is_empty(home.recordings())) << c.label;
    }
  }
}

// The name is a symbolic link to a file outside the recordings folder. Each command reports the
// symlink-loop error instead of writing through the link, and the target keeps its bytes.
TEST(BatchedSaveDrive, ALinkAtTheNameIsNotWrittenThrough) {
  PrivateHome home;
  const fs::path target = home.root() / "elsewhere";
  testing::write_file(target, "precious");
  fs::create_directories(home.recordings());
  fs::create_symlink(target, home.recordings() / "x.webm");
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  Driver d(home.env());
  EXPECT_EQ(d.call(init("x"))["err"], "Failed to create video file: " + loop);
  EXPECT_EQ(d.call(append("x", chunks_of({"v"})))["err"],
            "Failed to open file for appending: " + loop);
  EXPECT_EQ(d.call(finalize("x"))["err"], "Failed to get file metadata: " + loop);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(testing::read_file(target), "precious");
}

// The batched save of the name that the recording sink is writing: all
// three steps are refused and the capture goes on whole.
TEST(BatchedSaveDrive, TheRecordingInProgressIsNeverTouched) {
  PrivateHome home;
  const fs::path raw = home.recordings() / "x.webm";
  const fs::path first = home.root() / "first", second = home.root() / "second";
  testing::write_file(first, std::string(5000, 'a'));
  testing::write_file(second, std::string(3000, 'b'));
  Driver d(home.env());
  ASSERT_TRUE(d.call(cmd("start_recording_sink", {{"filename", "x"},
                                                  {"mime", "video/webm"},
                                                  {"storageApiBaseUrl", "https://localhost:1"}}))
                  .contains("ok"));
  ASSERT_TRUE(d.call(testing::bytes_cmd("append_recording_sink", first)).contains("ok"));
  // The writer has put the first chunk on disk before the save is tried.
  for (int i = 0; i < 2000 && fs::file_size(raw) < 5000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop polls up to 2000 times at 5 ms each, about 10 s in all, for the writer to put the
  // first 5000 bytes on disk. The assertion fails if they never arrive.
  ASSERT_EQ(fs::file_size(raw), 5000u);
  const std::string refused = "Output path is the recording in progress: " + raw.string();
  EXPECT_EQ(d.call(init("x"))["err"], refused);
  // The x.mp4 spelling resolves to the same x.webm path, so it is refused too.
  EXPECT_EQ(d.call(append("x.mp4", chunks_of({"v"})))["err"], refused);
  EXPECT_EQ(d.call(finalize("x"))["err"], refused);
  ASSERT_TRUE(d.call(testing::bytes_cmd("append_recording_sink", second)).contains("ok"));
  auto done = d.call(cmd("finalize_recording_sink"));
  // The sink counts 5000 + 3000 = 8000 bytes, which shows that the refused save steps wrote
  // nothing into the capture.
  EXPECT_EQ(done["ok"]["bytes"], 8000) << json::compact(done);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(testing::read_file(raw), std::string(5000, 'a') + std::string(3000, 'b'));
}

// Finalize answers a path only for a save whose every append wrote its
// batch: not for the file another writer made at the name while this save
// was refused, nor for a file that misses a batch. The save holds nothing
// between the calls that finalize needs: a save begun by another process,
// or finalized early once, is finalized from its file.
TEST(BatchedSaveDrive, FinalizeReportsOnlyASaveMadeWhole) {
  PrivateHome home;
  const fs::path file = home.recordings() / "x.webm";
  {
    // The save's init and appends are refused while another process's sink
    // records the name; that sink then finishes its capture there, which
    // the manifest lists until it is delivered.
    const fs::path capture = home.root() / "capture";
    testing::write_file(capture, std::string(5000, 'c'));
    // The sink and the save run in two separate drivers that share one home, so the refusal rests
    // on the shared capture state rather than on one driver's memory.
    Driver sink(home.env());
    ASSERT_TRUE(
        sink.call(cmd("start_recording_sink", {{"filename", "x"},
                                               {"mime", "video/webm"},
                                               {"storageApiBaseUrl", "https://localhost:1"}}))
            .contains("ok"));
    ASSERT_TRUE(sink.call(testing::bytes_cmd("append_recording_sink", capture)).contains("ok"));
    Driver save(home.env());
    EXPECT_TRUE(save.call(init("x")).contains("err"));
    EXPECT_TRUE(save.call(append("x", chunks_of({"save"}))).contains("err"));
    ASSERT_TRUE(sink.call(cmd("finalize_recording_sink")).contains("ok"));
    EXPECT_EQ(sink.finish(), 0);
    // The sink's finalize left a complete file, but the manifest still lists it as not delivered,
    // so the save's finalize refuses the name instead of claiming the file as its own.
    EXPECT_EQ(save.call(finalize("x"))["err"],
              "Output path holds a recording that is not yet uploaded: " + file.string());
    EXPECT_EQ(save.finish(), 0);
    EXPECT_EQ(testing::read_file(file), std::string(5000, 'c')) << "the capture is as recorded";
  }
  {
    // An append past the file-size limit fails and the file misses its
    // batch, for this process's finalize and for another's, every time. An
    // init again starts a whole save.
    std::optional<Driver> driver;
    {
      // The limit's scope covers only the driver's start, so the driver runs under the 4096-byte
      // limit while the test's own file writes later are not affected.
      testing::ScopedFileSizeLimit limit(4096);
      driver.emplace(home.env());
    }
    Driver& d = *driver;
    const std::string incomplete =
        R"x({"err":"Video file is incomplete: Failed to write chunk: File too large (os error 27)"})x";
    ASSERT_TRUE(d.call(init("z")).contains("ok"));
    EXPECT_EQ(json::compact(d.call(append("z", chunks_of({std::string(1000, 'a')})))),
              R"({"ok":null})");
    // The first 1000 bytes fit under 4096, but 5000 more would cross the limit, so this write
    // fails with os error 27.
    EXPECT_EQ(d.call(append("z", chunks_of({std::string(5000, 'b')})))["err"],
              "Failed to write chunk: File too large (os error 27)");
    EXPECT_EQ(json::compact(d.call(finalize("z"))), incomplete);
    // A repeated finalize and, below, another driver's finalize give the same incomplete error, so
    // the mark outlives the call and the process that made it.
    EXPECT_EQ(json::compact(d.call(finalize("z"))), incomplete);
    Driver other(home.env());
    EXPECT_EQ(json::compact(other.call(finalize("z"))), incomplete);
    // A fresh init clears the incomplete mark, and the new single-batch save then finalizes to
    // z.webm.
    ASSERT_TRUE(d.call(init("z")).contains("ok"));
    EXPECT_EQ(json::compact(d.call(append("z", chunks_of({"whole"})))), R"({"ok":null})");
    EXPECT_EQ(d.call(finalize("z"))["ok"], (home.recordings() / "z.webm").string());
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(other.finish(), 0);
  }
  {
    const std::string y = (home.recordings() / "y.webm").string();
    const std::string busy =
        json::compact(Json{{"err", "Output path is being written by another task: " + y}});
    struct Step {
      int driver;  // which of the two drivers sends it
      Json call;
      std::string reply;
    };
    // Finalize right after init reports an empty file. After two batches it answers the path
    // repeatedly and from either driver, so finalize does not consume the save. A second init by
    // driver 0 claims the name, and driver 1 gets busy until driver 0 finalizes. Driver 1 may then
    // append "h" without an init, so the file ends as "efg" + "h".
    const Step steps[] = {
        {0, init("y"), ""},
        {0, finalize("y"), R"({"err":"Video file was created but is empty"})"},
        {0, append("y", chunks_of({"ab"}), 0, 2), R"({"ok":null})"},
        {0, append("y", chunks_of({"cd"}), 1, 2), R"({"ok":null})"},
        {0, finalize("y"), y},
        {0, finalize("y"), y},
        {1, finalize("y"), y},
        {0, init("y"), ""},
        {0, append("y", chunks_of({"efg"})), R"({"ok":null})"},
        // Between this save's init and its finalize, the name is its own.
        {1, finalize("y"), busy},
        {1, append("y", chunks_of({"x"})), busy},
        {0, finalize("y"), y},
        {1, append("y", chunks_of({"h"})), R"({"ok":null})"},
        {1, finalize("y"), y},
    };
    Driver first(home.env()), second(home.env());
    // Indexed by Step::driver: 0 is `first` and 1 is `second`.
    Driver* drivers[] = {&first, &second};
    for (const auto& step : steps) {
      Json reply = drivers[step.driver]->call(step.call);
      if (step.reply.empty()) {
        EXPECT_TRUE(reply.contains("ok")) << json::compact(step.call) << reply;
      } else if (step.reply == y) {
        EXPECT_EQ(reply["ok"], y) << json::compact(step.call) << reply;
      } else {
        EXPECT_EQ(json::compact(reply), step.reply) << json::compact(step.call);
      }
    }
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(testing::read_file(y), "efgh");
  }
}

// A driver killed while an append writes its batch: no later finalize, in a
// fresh process, reports the torn file saved; an init starts it anew.
TEST(BatchedSaveDrive, AnAppendCutOffByAKillIsNeverReportedSaved) {
  PrivateHome home;
  const fs::path file = home.recordings() / "cut.webm";
  // Many small chunks: one write each, so the batch takes a while to go in.
  Json many = Json::array();
  // Each batch is 20000 chunks of 64 bytes holding the values 0..63, so one batch is 1,280,000
  // bytes.
  const std::size_t chunk_count = 20000, chunk_size = 64;
  Json chunk = Json::array();
  for (std::size_t i = 0; i < chunk_size; ++i) chunk.push_back(i);
  for (std::size_t i = 0; i < chunk_count; ++i) many.push_back(chunk);
  const std::uintmax_t batch = chunk_count * chunk_size;
  bool torn_seen = false;
  // Runs up to five rounds, because a kill may land before or after the second batch rather than
  // inside it.
  for (int round = 0; round < 5 && !torn_seen; ++round) {
    {
      Driver d(home.env());
      ASSERT_TRUE(d.call(init("cut")).contains("ok"));
      ASSERT_TRUE(d.call(append("cut", many, 0, 2)).contains("ok"));
      // send does not wait for the reply, so the second append is still in flight when the loop
      // below starts watching.
      d.send(append("cut", many, 1, 2));
      // Killed as soon as the second batch is seen going in.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::error_code ec;
      // Spins while the file holds exactly one batch. Growth past that means the second batch is
      // going in. With the error_code overload, a failed size read returns uintmax_t(-1), which
      // also ends the loop, and the 30 s deadline bounds the spin.
      while (fs::file_size(file, ec) == batch && std::chrono::steady_clock::now() < until) {
      }
      d.kill_hard();
    }
    const std::uintmax_t size = fs::file_size(file);
    Driver fresh(home.env());
    Json reply = fresh.call(finalize("cut"));
    // Only a size short of two whole batches counts as torn; if the kill came after the second
    // batch was complete, the finalize reply is not checked.
    if (size != 2 * batch) {
      torn_seen = true;
      EXPECT_EQ(reply["err"],
                "Video file is incomplete: an append was cut off before it wrote "
                "its whole batch: " +
                    file.string())
          << "round " << round << ", " << size << " bytes";
    }
    // Whatever the round left behind, a fresh init and a single append make the name finalize
    // cleanly again.
    ASSERT_TRUE(fresh.call(init("cut")).contains("ok"));
    ASSERT_TRUE(fresh.call(append("cut", chunks_of({"whole"}))).contains("ok"));
    EXPECT_EQ(fresh.call(finalize("cut"))["ok"], file.string());
    EXPECT_EQ(fresh.finish(), 0);
  }
  EXPECT_TRUE(torn_seen) << "no kill landed inside a batch";
}

}  // namespace
}  // namespace qxr::video
