/*
 * Tests the recording sink commands (start, append raw bytes, finalize, abort), mostly through a
 * Driver process and in the last test by calling the command functions in-process. The checks
 * cover the capture file, the manifest entries that move from Recording to Captured with their
 * byte counts, the console and stderr lines, and how the sink interacts with the batched save and
 * the upload journal at the same name. Start claims a single process-wide slot; appends go to a
 * writer that flushes to disk and to the manifest; finalize and abort empty the slot.
 * manifest_on_disk parses the manifest strictly, so a torn manifest file fails the test.
 */
#include "video/recording_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <sys/stat.h>

#include "fixtures/time_scale.h"
#include "fixtures/wait.h"
#include "services/upload_journal.h"
#include "video/manifest.h"
#include "video/support.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bytes_cmd;
using testing::cmd;
using testing::Driver;
using testing::Media;
using testing::PrivateHome;

// Without an argument the mime is webm with vp9, and the storage URL is fixed for every test.
Json start_args(const std::string& filename, const std::string& mime = "video/webm;codecs=vp9") {
  return Json{{"filename", filename}, {"mime", mime}, {"storageApiBaseUrl", "https://st.example"}};
}

// The manifest as the file holds it now (strict reading).
std::vector<RecordingEntry> manifest_on_disk(const PrivateHome& home) {
  auto entries = parse_manifest(testing::read_file(home.manifest()));
  // A parse failure is recorded as a test failure and gives an empty list, so the callers' size
  // assertions fail instead of dereferencing an empty optional.
  EXPECT_TRUE(entries) << testing::read_file(home.manifest());
  return entries ? *entries : std::vector<RecordingEntry>{};
}

// Cuts a file into chunks of `size` bytes, each in a file of its own.
std::vector<fs::path> cut_into_chunks(const fs::path& file, std::size_t size, const fs::path& dir) {
  std::string bytes = testing::read_file(file);
  std::vector<fs::path> chunks;
  // The last chunk may be shorter than `size`: a 2500-byte file with size 997 gives chunks of 997,
  // 997 and 506 bytes.
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    chunks.push_back(dir / ("chunk-" + std::to_string(chunks.size())));
    testing::write_file(chunks.back(), bytes.substr(at, size));
  }
  return chunks;
}

TEST(RecordingSinkDrive, StreamsRealWebmChunksToTheFileAndTheManifest) {
  PrivateHome home;
  auto webm = testing::make_media(home.root() / "media", Media::WebmVp9Opus);
  auto chunks = cut_into_chunks(webm, 997, home.root() / "chunks");
  ASSERT_GT(chunks.size(), 20u);
  testing::write_file(home.root() / "empty", "");

  Driver d(home.env());
  Json args = start_args("team-sync");
  args["summarizeApiBaseUrl"] = "https://sum.example";
  // 4294967295 is the largest u32 and is stored unchanged; ArgumentErrors shows that one more is
  // rejected.
  args["segmentIndex"] = 4294967295u;
  auto started = d.call(cmd("start_recording_sink", args));
  const std::string raw = (home.recordings() / "team-sync.webm").string();
  EXPECT_EQ(json::compact(started), json::compact(Json{{"ok", Json{{"path", raw}}}}));

  auto entries = manifest_on_disk(home);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].raw_path, raw);
  EXPECT_EQ(entries[0].state, RecordingState::Recording);
  EXPECT_EQ(entries[0].bytes, 0u);
  EXPECT_EQ(entries[0].mime, "video/webm;codecs=vp9");
  EXPECT_EQ(entries[0].summarize_api_base_url, "https://sum.example");
  // With no groupId given, the group id defaults to the raw path.
  EXPECT_EQ(entries[0].group_id, raw);
  EXPECT_EQ(entries[0].segment_index, 4294967295u);
  EXPECT_EQ(entries[0].started_at, entries[0].updated_at);

  std::uint64_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // All appends are sent before any reply is read. The empty chunk sent after index 3 gets a
    // reply of its own, which is why the reply loop reads an extra reply at i == 3 carrying the
    // unchanged total. Each reply is the running total of bytes accepted.
    d.send(bytes_cmd("append_recording_sink", chunks[i]));
    if (i == 3) d.send(bytes_cmd("append_recording_sink", home.root() / "empty"));
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    total += fs::file_size(chunks[i]);
    EXPECT_EQ(d.reply()["ok"], total) << i;
    if (i == 3) {
      EXPECT_EQ(d.reply()["ok"], total);
    }
  }
  auto finalized = d.call(cmd("finalize_recording_sink"));
  EXPECT_EQ(json::compact(finalized),
            json::compact(Json{{"ok", Json{{"path", raw}, {"bytes", total}}}}));
  // The chunks concatenated on disk equal the generated webm byte for byte.
  EXPECT_EQ(testing::read_file(raw), testing::read_file(webm));
  entries = manifest_on_disk(home);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, RecordingState::Captured);
  EXPECT_EQ(entries[0].bytes, total);

  // Finalize emptied the slot, so both a second finalize and a later append find no sink.
  EXPECT_EQ(d.call(cmd("finalize_recording_sink"))["err"], "No active recording sink");
  EXPECT_EQ(d.call(bytes_cmd("append_recording_sink", chunks[0]))["err"],
            "No active recording sink");
  EXPECT_EQ(d.finish(), 0);
  auto console = d.console();
  EXPECT_NE(std::find(console.begin(), console.end(), "[recording_sink] started: " + raw),
            console.end());
  EXPECT_NE(
      std::find(console.begin(), console.end(),
                "[recording_sink] finalized: " + raw + " (" + std::to_string(total) + " bytes)"),
      console.end());
}

TEST(RecordingSinkDrive, AbortWithAndWithoutDeletingAndOneSinkAtATime) {
  PrivateHome home;
  testing::write_file(home.root() / "c100", std::string(100, 'a'));
  testing::write_file(home.recordings() / "keep.webm", std::string(5000, 'x'));
  Driver d(home.env());
  // Abort with no active sink still answers ok.
  EXPECT_EQ(json::compact(d.call(cmd("abort_recording_sink", {{"deleteFile", true}}))),
            R"({"ok":null})");

  // Start over an existing file truncates it.
  const std::string keep = (home.recordings() / "keep.webm").string();
  ASSERT_TRUE(d.call(cmd("start_recording_sink", start_args("keep")))["ok"].is_object());
  EXPECT_EQ(fs::file_size(keep), 0u);
  // A second start is refused while the slot is held, names the active path and creates no file.
  EXPECT_EQ(d.call(cmd("start_recording_sink", start_args("other")))["err"],
            "A recording sink is already active: " + keep);
  EXPECT_FALSE(fs::exists(home.recordings() / "other.webm"));
  EXPECT_EQ(d.call(bytes_cmd("append_recording_sink", home.root() / "c100"))["ok"], 100);
  // Abort without deleting keeps the file on disk but drops its manifest entry.
  EXPECT_EQ(json::compact(d.call(cmd("abort_recording_sink", {{"deleteFile", false}}))),
            R"({"ok":null})");
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(manifest_on_disk(home).empty());

  Json grouped = start_args("gone", "video/mp4;codecs=avc1");
  // An explicit empty groupId is kept as "" rather than replaced by the path.
  grouped["groupId"] = "";
  ASSERT_TRUE(d.call(cmd("start_recording_sink", grouped))["ok"].is_object());
  const std::string gone = (home.recordings() / "gone.mp4").string();
  auto entries = manifest_on_disk(home);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].group_id, "");
  EXPECT_EQ(d.call(bytes_cmd("append_recording_sink", home.root() / "c100"))["ok"], 100);
  EXPECT_EQ(json::compact(d.call(cmd("abort_recording_sink", {{"deleteFile", true}}))),
            R"({"ok":null})");
  EXPECT_FALSE(fs::exists(gone));
  // Removing the last entry leaves the manifest file holding "[]".
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
  EXPECT_EQ(d.call(cmd("finalize_recording_sink"))["err"], "No active recording sink");
  EXPECT_EQ(d.finish(), 0);
}

TEST(RecordingSinkDrive, ExtensionFollowsTheMediaType) {
  PrivateHome home;
  struct Case {
    std::string mime, extension;
  };
  // Only a case-sensitive "video/mp4" prefix gives mp4. Uppercase, a leading space, a cut-short
  // type or an empty type fall back to webm, while "video/mp4x" still counts as mp4. The mime is
  // stored as given.
  const Case cases[] = {
      {"video/mp4;codecs=avc1", "mp4"},
      {"video/mp4", "mp4"},
      {"video/webm;codecs=vp9", "webm"},
      {"VIDEO/MP4", "webm"},
      {"video/mp", "webm"},
      {"", "webm"},
      {" video/mp4", "webm"},
      {"video/mp4x", "mp4"},
  };
  Driver d(home.env());
  for (const auto& c : cases) {
    auto started = d.call(cmd("start_recording_sink", start_args("m", c.mime)));
    EXPECT_EQ(started["ok"]["path"], (home.recordings() / ("m." + c.extension)).string()) << c.mime;
    EXPECT_EQ(manifest_on_disk(home).at(0).mime, c.mime);
    // Deleting on abort frees both the slot and the name m for the next case.
    d.call(cmd("abort_recording_sink", {{"deleteFile", true}}));
  }
  EXPECT_EQ(d.finish(), 0);
}

TEST(RecordingSinkDrive, ArgumentErrors) {
  PrivateHome home;
  testing::write_file(home.root() / "raw", "abc");
  // Replaces one member of otherwise valid start arguments. A discarded value produces the
  // missing-key error below, so it stands for the key left out.
  auto with = [](const char* key, Json value) {
    return testing::with_member(start_args("arg-case"), key, std::move(value));
  };
  const Json discarded = Json::value_t::discarded;
  const std::string p = "invalid args `";
  const std::string c = "` for command `start_recording_sink`: ";
  struct Case {
    Json call;
    std::string error;  // empty: accepted
  };
  // A null, omitted or zero segmentIndex is accepted. A value of -1, 1.5 or 2^32 is rejected as
  // not a u32.
  const Case cases[] = {
      {cmd("start_recording_sink", with("filename", discarded)),
       p + "filename" + c + "command start_recording_sink missing required key filename"},
      {cmd("start_recording_sink", with("filename", 5)),
       p + "filename" + c + "invalid type: integer `5`, expected a string"},
      {cmd("start_recording_sink", with("mime", nullptr)),
       p + "mime" + c + "invalid type: null, expected a string"},
      {cmd("start_recording_sink", with("storageApiBaseUrl", true)),
       p + "storageApiBaseUrl" + c + "invalid type: boolean `true`, expected a string"},
      {cmd("start_recording_sink", with("summarizeApiBaseUrl", 1)),
       p + "summarizeApiBaseUrl" + c + "invalid type: integer `1`, expected a string"},
      {cmd("start_recording_sink", with("groupId", Json::array())),
       p + "groupId" + c + "invalid type: sequence, expected a string"},
      {cmd("start_recording_sink", with("segmentIndex", -1)),
       p + "segmentIndex" + c + "invalid value: integer `-1`, expected u32"},
      {cmd("start_recording_sink", with("segmentIndex", 1.5)),
       p + "segmentIndex" + c + "invalid type: floating point `1.5`, expected u32"},
      {cmd("start_recording_sink", with("segmentIndex", 4294967296u)),
       p + "segmentIndex" + c + "invalid value: integer `4294967296`, expected u32"},
      {cmd("start_recording_sink", with("segmentIndex", nullptr)), ""},
      {cmd("start_recording_sink", with("segmentIndex", discarded)), ""},
      {cmd("start_recording_sink", with("segmentIndex", 0)), ""},
      {cmd("start_recording_sink", with("filename", "a/b")), "Unsafe recording filename: a/b"},
      {bytes_cmd("start_recording_sink", home.root() / "raw"),
       p + "filename" + c +
           "command start_recording_sink expected a value for key filename but the IPC call used "
           "a bytes payload"},
      {cmd("append_recording_sink", Json{{"bytes", "abc"}}),
       "append_recording_sink expects a raw byte body"},
      {cmd("abort_recording_sink"),
       "invalid args `deleteFile` for command `abort_recording_sink`: "
       "command abort_recording_sink missing required key deleteFile"},
  };
  Driver d(home.env());
  for (const auto& k : cases) {
    auto reply = d.call(k.call);
    if (k.error.empty()) {
      EXPECT_TRUE(reply["ok"].is_object()) << json::compact(k.call) << json::compact(reply);
      // Each accepted start is aborted with deletion so that the next case can start again.
      d.call(cmd("abort_recording_sink", {{"deleteFile", true}}));
    } else {
      EXPECT_EQ(reply["err"], k.error) << json::compact(k.call);
    }
  }
  EXPECT_EQ(d.finish(), 0);
  // No case, accepted or refused, leaves a manifest entry behind.
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
}

TEST(RecordingSinkDrive, AWriteFailureIsStickyUntilAbort) {
  PrivateHome home;
  testing::write_file(home.root() / "c1000", std::string(1000, 'a'));
  // Past the file-size limit a write fails with EFBIG; the driver lives on.
  std::optional<Driver> driver;
  {
    testing::ScopedFileSizeLimit limit(4096);
    driver.emplace(home.env());
  }
  Driver& d = *driver;
  ASSERT_TRUE(d.call(cmd("start_recording_sink", start_args("full")))["ok"].is_object());
  EXPECT_EQ(d.call(bytes_cmd("append_recording_sink", home.root() / "c1000"))["ok"], 1000);
  const std::string failure = "Capture append failed: File too large (os error 27)";
  Json reply;
  // Appends are acknowledged before the writer reaches the limit, so the test retries up to 200
  // times at 10 ms each until the failure shows on a reply.
  for (int i = 0; i < 200; ++i) {
    reply = d.call(bytes_cmd("append_recording_sink", home.root() / "c1000"));
    if (reply.contains("err")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reply["err"], failure);
  // The file stops at exactly the 4096-byte limit.
  EXPECT_EQ(fs::file_size(home.recordings() / "full.webm"), 4096u);
  // Once set, the failure is answered by finalize and by later appends. Start stays refused
  // because the failed sink still holds the slot.
  EXPECT_EQ(d.call(cmd("finalize_recording_sink"))["err"], failure);
  EXPECT_EQ(d.call(bytes_cmd("append_recording_sink", home.root() / "c1000"))["err"], failure);
  EXPECT_EQ(d.call(cmd("start_recording_sink", start_args("next")))["err"],
            "A recording sink is already active: " + (home.recordings() / "full.webm").string());
  auto entries = manifest_on_disk(home);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, RecordingState::Recording);
  EXPECT_EQ(json::compact(d.call(cmd("abort_recording_sink", {{"deleteFile", true}}))),
            R"({"ok":null})");
  EXPECT_TRUE(manifest_on_disk(home).empty());
  // symlink_status makes even a dangling link count as still present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.recordings() / "full.webm")));
  ASSERT_TRUE(d.call(cmd("start_recording_sink", start_args("next")))["ok"].is_object());
  EXPECT_EQ(d.finish(), 0);
  // The failure is also written to stderr with the sink's prefix.
  EXPECT_NE(d.stderr_text().find("[recording_sink] " + failure + "\n"), std::string::npos);
}

Json save_init(const std::string& name) {
  return cmd("init_video_recording_save", {{"filename", name}});
}
// Builds a single-batch save (batch 0 of 1) of one chunk holding the given bytes.
Json save_append(const std::string& name, const std::string& bytes) {
  Json chunk = Json::array();
  for (unsigned char b : bytes) chunk.push_back(b);
  return cmd("append_video_chunks", {{"filename", name},
                                     {"chunks", Json::array({chunk})},
                                     {"batchIndex", 0},
                                     {"totalBatches", 1}});
}

// A recording that is still pending at the name (a finished file that the
// upload journal names, a capture that the manifest lists) is never
// emptied by a new capture or a batched save.
TEST(RecordingSinkDrive, ANewRecordingNeverEmptiesAPendingOne) {
  PrivateHome home;
  fs::create_directories(home.recordings());
  struct Case {
    std::string command;
    bool journaled;  // else listed in the manifest as captured
  };
  // Each pending kind, a journaled upload or a captured manifest entry, is tried against both a
  // sink start and a save init.
  const Case cases[] = {
      {"start_recording_sink", true},
      {"start_recording_sink", false},
      {"init_video_recording_save", true},
      {"init_video_recording_save", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "pending-" + std::to_string(n++);
    const fs::path file = home.recordings() / (name + ".webm");
    testing::write_file(file, "an earlier recording");
    if (c.journaled) {
      services::PendingUpload pending;
      pending.mp4_path = file.string();
      pending.output_filename = name + ".webm";
      pending.storage_api_base_url = "https://st.example";
      pending.created_at = "2026-01-02T10:00:00+00:00";
      ASSERT_TRUE(services::journal_upsert(pending));
    } else {
      RecordingEntry entry;
      entry.raw_path = file.string();
      entry.mime = "video/webm";
      entry.state = RecordingState::Captured;
      entry.storage_api_base_url = "https://st.example";
      entry.bytes = 20;
      // Only the cases that are not journaled add manifest entries, and there are two of them,
      // which is what the final count expects.
      manifest_upsert(entry);
    }
    Driver d(home.env());
    Json reply = c.command == "start_recording_sink"
                     ? d.call(cmd("start_recording_sink", start_args(name)))
                     : d.call(save_init(name));
    // Both commands refuse with the same message, and the earlier file keeps its text.
    EXPECT_EQ(reply["err"],
              "Output path holds a recording that is not yet uploaded: " + file.string())
        << c.command << " " << c.journaled << reply;
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(testing::read_file(file), "an earlier recording") << c.command;
  }
  // The two captured entries remain and neither was replaced by a new one.
  EXPECT_EQ(manifest_on_disk(home).size(), 2u) << "no entry replaced";
}

// A FIFO at the name is refused at once by every command that opens the
// file, and the driver still answers the next command.
TEST(RecordingSinkDrive, AFifoAtTheNameNeverHangsACommand) {
  PrivateHome home;
  fs::create_directories(home.recordings());
  const fs::path fifo = home.recordings() / "piped.webm";
  // mkfifo returns 0 on success; the FIFO sits at the name that piped resolves to.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string refusal = "Output path is not a regular file: " + fifo.string();
  Driver d(home.env());
  // Each of the three calls must be refused. The start and abort that follow each refusal show
  // that the driver is still answering.
  for (const Json& call : {cmd("start_recording_sink", start_args("piped")), save_init("piped"),
                           save_append("piped", "abc")}) {
    EXPECT_EQ(d.call(call)["err"], refusal) << call;
    EXPECT_TRUE(d.call(cmd("start_recording_sink", start_args("other")))["ok"].is_object())
        << "the next command is answered";
    EXPECT_EQ(json::compact(d.call(cmd("abort_recording_sink", {{"deleteFile", true}}))),
              R"({"ok":null})");
  }
  EXPECT_EQ(d.finish(), 0);
  EXPECT_TRUE(manifest_on_disk(home).empty()) << "nothing recorded for the FIFO";
}

// The recordings folder removed in the middle of a recording: the sink's
// appends (from the next flush) and its finalize answer the loss and the
// entry is not marked captured; the batched save's next append and its
// finalize answer it too, and nothing is made again under the name.
TEST(RecordingSinkDrive, ARecordingWhoseFolderVanishesIsNotReportedSaved) {
  PrivateHome home;
  testing::write_file(home.root() / "c1000", std::string(1000, 'a'));
  Driver d(home.env());
  ASSERT_TRUE(d.call(cmd("start_recording_sink", start_args("vanish")))["ok"].is_object());
  // A batched save runs alongside the sink, so a single folder removal hits both.
  ASSERT_TRUE(d.call(save_init("saved"))["ok"].is_object());
  ASSERT_TRUE(d.call(save_append("saved", "first batch"))["ok"].is_null());
  EXPECT_EQ(d.call(bytes_cmd("append_recording_sink", home.root() / "c1000"))["ok"], 1000);
  // Removes the folder and both open files while the sink and the save are still active.
  fs::remove_all(home.recordings());

  const std::string sink_loss =
      "Capture file is no longer at its path: " + (home.recordings() / "vanish.webm").string();
  Json reply;
  // The sink notices the loss only from its next flush, so appends are polled every 50 ms up to a
  // scaled deadline.
  const auto until = std::chrono::steady_clock::now() + testing::scaled(20s);
  while (std::chrono::steady_clock::now() < until) {
    reply = d.call(bytes_cmd("append_recording_sink", home.root() / "c1000"));
    if (reply.contains("err")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(reply["err"], sink_loss);
  EXPECT_EQ(d.call(cmd("finalize_recording_sink"))["err"], sink_loss);
  auto entries = manifest_on_disk(home);
  ASSERT_EQ(entries.size(), 1u);
  // The entry stays in Recording, so it is never reported as captured.
  EXPECT_EQ(entries[0].state, RecordingState::Recording) << "not reported as captured";

  const fs::path saved = home.recordings() / "saved.webm";
  const std::string save_loss = "Video file is no longer at its path: " + saved.string();
  // The save's next append reports the loss instead of making saved.webm again with only the later
  // batches.
  EXPECT_EQ(d.call(save_append("saved", "second batch"))["err"], save_loss);
  EXPECT_FALSE(fs::exists(saved)) << "not made again with the later batches only";
  EXPECT_EQ(d.call(cmd("finalize_video_recording_save", {{"filename", "saved"}}))["err"],
            save_loss);
  EXPECT_EQ(json::compact(d.call(cmd("abort_recording_sink", {{"deleteFile", true}}))),
            R"({"ok":null})");
  EXPECT_EQ(d.finish(), 0);
}

TEST(RecordingSinkDrive, ACaptureNameThatIsASymbolicLinkIsNotFollowed) {
  PrivateHome home;
  fs::create_directories(home.recordings());
  const fs::path target = home.root() / "elsewhere.webm";
  testing::write_file(target, "precious");
  const fs::path link = home.recordings() / "linked.webm";
  fs::create_symlink(target, link);
  Driver d(home.env());
  // The start is refused with the symlink-loop error, the target is unchanged, the link stays and
  // no manifest is created.
  EXPECT_EQ(d.call(cmd("start_recording_sink", start_args("linked")))["err"],
            "Failed to open capture file " + link.string() +
                ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(testing::read_file(target), "precious");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(home.manifest()));
}

// An abort sent right behind a finalize. Once the abort has taken the sink,
// its clean-up happens whichever of the two the writer saw first; only a
// finalize that ended before the abort began keeps its recording, whole and
// "captured". The first case (the writer finalized, the abort cleaned up) is
// the one a lost clean-up would show in, so the loop runs until it has
// happened.
TEST(RecordingSinkDrive, AbortRightAfterFinalizeStillDiscardsTheRecording) {
  PrivateHome home;
  testing::write_file(home.root() / "c5000", std::string(5000, 'v'));
  Driver d(home.env());
  int finalized_then_discarded = 0;
  // Runs at least 30 rounds and keeps going, up to 200, until the finalize-then-discard order has
  // been seen at least once.
  for (int i = 0; i < 200 && (i < 30 || finalized_then_discarded == 0); ++i) {
    const std::string name = "discarded-" + std::to_string(i);
    const fs::path raw = home.recordings() / (name + ".webm");
    ASSERT_TRUE(d.call(cmd("start_recording_sink", start_args(name)))["ok"].is_object()) << i;
    ASSERT_EQ(d.call(bytes_cmd("append_recording_sink", home.root() / "c5000"))["ok"], 5000);
    Json finalize = cmd("finalize_recording_sink");
    // The ids tag the two replies, which may arrive in either order.
    finalize["id"] = "finalize";
    Json abort = cmd("abort_recording_sink", {{"deleteFile", true}});
    abort["id"] = "abort";
    d.send(finalize);
    d.send(abort);
    Json first = d.reply();
    Json second = d.reply();
    const Json& aborted = first["id"] == "abort" ? first : second;
    const Json& finalized = first["id"] == "abort" ? second : first;
    EXPECT_EQ(json::compact(aborted), R"({"id":"abort","ok":null})") << i;
    auto entries = manifest_on_disk(home);
    // Earlier rounds may leave Captured entries under other names, so only this round's raw path
    // is kept.
    std::erase_if(entries, [&](const RecordingEntry& e) { return e.raw_path != raw.string(); });
    const bool finalize_ok = finalized.contains("ok");
    // The file survives only when the finalize completed before the abort took the sink.
    if (fs::exists(raw)) {
      // The finalize ended before the abort began: nothing was left to abort.
      EXPECT_TRUE(finalize_ok) << i << " " << json::compact(finalized);
      EXPECT_EQ(fs::file_size(raw), 5000u) << i;
      ASSERT_EQ(entries.size(), 1u) << i;
      EXPECT_EQ(entries[0].state, RecordingState::Captured) << i;
      EXPECT_EQ(entries[0].bytes, 5000u) << i;
    } else {
      EXPECT_TRUE(entries.empty()) << i;
      if (finalize_ok) {
        ++finalized_then_discarded;
      } else {
        // The abort came first: before the finalize found the sink, before
        // it reached the writer, or before the writer saw it.
        EXPECT_THAT(finalized["err"].get<std::string>(),
                    ::testing::AnyOf("No active recording sink", "Capture writer thread is gone",
                                     "Capture writer stopped before finalizing"))
            << i;
      }
    }
  }
  EXPECT_GT(finalized_then_discarded, 0);
  EXPECT_EQ(d.finish(), 0);
}

TEST(RecordingSinkDrive, AKilledProcessLeavesAReadableManifestBehindTheDisk) {
  PrivateHome home;
  testing::write_file(home.root() / "chunk", std::string(64 * 1024, 'v'));
  Driver d(home.env());
  ASSERT_TRUE(d.call(cmd("start_recording_sink", start_args("crash")))["ok"].is_object());
  const fs::path raw = home.recordings() / "crash.webm";
  // Checks on disk that the manifest never claims more bytes than the file holds and that the
  // state stays Recording.
  auto check = [&](bool expect_progress) {
    // The file size first: the manifest can only grow after it.
    auto on_disk = fs::file_size(raw);
    auto entries = manifest_on_disk(home);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, RecordingState::Recording);
    EXPECT_LE(entries[0].bytes, fs::file_size(raw));
    EXPECT_LE(entries[0].bytes, on_disk + 0);
    if (expect_progress) {
      EXPECT_GT(entries[0].bytes, 0u);
    }
  };
  // Chunks stream in for about 3.6 s, so that one periodic flush happens.
  auto began = std::chrono::steady_clock::now();
  std::uint64_t accepted = 0;
  while (std::chrono::steady_clock::now() - began < 3600ms) {
    d.send(bytes_cmd("append_recording_sink", home.root() / "chunk"));
    accepted = d.reply()["ok"].get<std::uint64_t>();
    check(false);
    std::this_thread::sleep_for(40ms);
  }
  // Twenty more appends are sent without waiting for replies, so the kill lands while the writer
  // is still busy.
  for (int i = 0; i < 20; ++i) d.send(bytes_cmd("append_recording_sink", home.root() / "chunk"));
  d.kill_hard();
  check(true);
  // After the kill, the manifest claims no more than the file holds and no more than the last
  // acknowledged total.
  EXPECT_GE(fs::file_size(raw), manifest_on_disk(home)[0].bytes);
  EXPECT_LE(manifest_on_disk(home)[0].bytes, accepted);
  // No .json.tmp file is left beside the manifest after the kill.
  for (const auto& f : fs::directory_iterator(home.manifest().parent_path()))
    EXPECT_FALSE(f.path().string().ends_with(".json.tmp")) << f.path();
}

// In process: a finalize waiting for its writer while an abort empties the
// slot and a new start fills it must return its own result and leave the new
// sink alone.
class CallReplies {
 public:
  // Builds a Call whose reply callback drops its result and whose app handle holds a fresh
  // ManagedState; the test reads each command function's return value instead.
  Call make(std::string name, Body body) {
    return Call{std::move(name), std::move(body), Reply([](Result<Json>) {}),
                AppHandle(nullptr, std::make_shared<ManagedState>())};
  }
};

// Holds the manifest lock on a thread of its own until release(), so that
// the test's thread may look at the sink slot meanwhile: the program takes
// the slot's lock before the manifest's, never the other way round.
class HeldManifestLock {
 public:
  // The constructor waits on held_, so by the time it returns the lock is held; the thread keeps
  // it until release() fulfils released_.
  HeldManifestLock()
      : holder_([this] {
          std::lock_guard lock(manifest_lock());
          held_.set_value();
          released_.get_future().wait();
        }) {
    held_.get_future().wait();
  }
  ~HeldManifestLock() { release(); }
  // The joinable guard makes release safe to call twice. A second set_value on released_ would
  // throw, so the destructor after an explicit release does nothing.
  void release() {
    if (!holder_.joinable()) return;
    released_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> held_, released_;
  std::thread holder_;
};

TEST(RecordingSink, FinalizeReturnsItsOwnResultAndLeavesANewerSinkAlone) {
  PrivateHome home;
  CallReplies calls;
  auto start = [&](const std::string& name) {
    Call c = calls.make("start_recording_sink", start_args(name));
    return start_recording_sink(c);
  };
  auto append = [&](std::size_t n) {
    Call c = calls.make("append_recording_sink", Bytes(n, 7));
    return append_recording_sink(c);
  };
  ASSERT_TRUE(start("first"));
  ASSERT_TRUE(append(300));

  // Holding the manifest lock stalls the writer in its final manifest update.
  HeldManifestLock manifest;
  // The finalize runs on its own thread because it stalls behind the held manifest lock.
  auto finalized = std::async(std::launch::async, [&] {
    Call c = calls.make("finalize_recording_sink", Json::object());
    return finalize_recording_sink(c);
  });
  // The pause lets the finalize reach its wait on the writer before the abort starts.
  std::this_thread::sleep_for(100ms);
  auto aborted = std::async(std::launch::async, [&] {
    Call c = calls.make("abort_recording_sink", Json{{"deleteFile", false}});
    return abort_recording_sink(c);
  });
  // The abort empties the slot even though the earlier finalize is still stalled.
  testing::wait_for_state([] { return !active_sink_path(); }, 1s);
  ASSERT_EQ(active_sink_path(), std::nullopt);
  // The new start blocks on the manifest lock while it holds the slot.
  auto restarted = std::async(std::launch::async, [&] { return start("second"); });
  // second.webm appearing shows that the new start holds the slot and is now blocked on the
  // manifest lock.
  testing::wait_for_state([&] { return fs::exists(home.recordings() / "second.webm"); }, 1s);
  std::this_thread::sleep_for(50ms);
  manifest.release();

  // Once the lock is released, the stalled finalize returns the first sink's path and its 300
  // bytes, not the newer sink's.
  auto first = finalized.get();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["path"], (home.recordings() / "first.webm").string());
  EXPECT_EQ((*first)["bytes"], 300);
  EXPECT_TRUE(aborted.get());
  ASSERT_TRUE(restarted.get());
  EXPECT_EQ(active_sink_path(), home.recordings() / "second.webm");
  // The new sink accepts appends and finalizes with only its own 5 bytes, which empties the slot
  // again.
  EXPECT_EQ(*append(5), 5);
  Call c = calls.make("finalize_recording_sink", Json::object());
  auto second = finalize_recording_sink(c);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)["bytes"], 5);
  EXPECT_EQ(active_sink_path(), std::nullopt);
}

}  // namespace
}  // namespace qxr::video
