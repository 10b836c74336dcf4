/*
 * Tests of the recording manifest: the exact text it is written as, the strict reader that turns
 * any fault into an empty list, the keeping aside of an unreadable file, and how upsert, remove
 * and progress change the list. They also cover failed replacements, two processes writing at
 * once, and the grouping of entries into segment groups. Each test first opens a PrivateHome, and
 * the manifest_* calls then read and write the file that home.manifest() names.
 */
#include "video/manifest.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/json_file.h"

#include "video/support.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;
using testing::PrivateHome;

// Fills every required field with fixed values and sets started_at and updated_at to the same
// time; state, bytes and the summary URL keep their defaults, which the first test shows as
// "recording", 0 and null.
RecordingEntry entry(std::string raw, std::string group = "", std::uint32_t index = 0,
                     std::string started = "2026-01-02T10:00:00+00:00") {
  RecordingEntry e;
  e.raw_path = std::move(raw);
  e.mime = "video/webm;codecs=vp9";
  e.storage_api_base_url = "https://storage.example";
  e.started_at = started;
  e.updated_at = started;
  e.group_id = std::move(group);
  e.segment_index = index;
  return e;
}

// Joins the raw paths in list order, each followed by ";", so one string comparison checks both
// members and order; for example {a, b} gives "a;b;", and an empty list gives "".
std::string raw_paths(const std::vector<RecordingEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.raw_path + ";";
  return out;
}

// Files of the manifest's folder ending in "json.tmp".
int leftover_temporaries(const PrivateHome& home) {
  int n = 0;
  for (const auto& f : fs::directory_iterator(home.manifest().parent_path()))
    if (f.path().string().ends_with("json.tmp")) ++n;
  return n;
}

TEST(ManifestFile, IsWrittenInTheDeclaredPrettyFormat) {
  PrivateHome home;
  RecordingEntry a = entry("C:\\rec\\a.webm", "g", 2);
  a.summarize_api_base_url = "https://sum.example";
  // The largest std::uint64_t checks that all 64 bits are written as a plain number and read back
  // unchanged.
  a.bytes = 18446744073709551615u;
  a.state = RecordingState::Captured;
  // The embedded quotes, like the backslashes of the first path, must come out escaped in the JSON
  // text.
  RecordingEntry b = entry("/rec/\"b\".webm");
  manifest_upsert(a);
  manifest_upsert(b);
  // The expected text fixes two-space indentation, one key order for every entry, null for an
  // absent summary URL and no newline after the closing bracket.
  EXPECT_EQ(testing::read_file(home.manifest()),
            R"([
  {
    "raw_path": "C:\\rec\\a.webm",
    "mime": "video/webm;codecs=vp9",
    "state": "captured",
    "storage_api_base_url": "https://storage.example",
    "summarize_api_base_url": "https://sum.example",
    "bytes": 18446744073709551615,
    "started_at": "2026-01-02T10:00:00+00:00",
    "updated_at": "2026-01-02T10:00:00+00:00",
    "group_id": "g",
    "segment_index": 2
  },
  {
    "raw_path": "/rec/\"b\".webm",
    "mime": "video/webm;codecs=vp9",
    "state": "recording",
    "storage_api_base_url": "https://storage.example",
    "summarize_api_base_url": null,
    "bytes": 0,
    "started_at": "2026-01-02T10:00:00+00:00",
    "updated_at": "2026-01-02T10:00:00+00:00",
    "group_id": "",
    "segment_index": 0
  }
])");
  // Reading the file back must give entries equal to the ones upserted, in upsert order.
  auto back = manifest_snapshot();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], a);
  EXPECT_EQ(back[1], b);
  EXPECT_EQ(leftover_temporaries(home), 0);
}

TEST(ManifestFile, ReadsStrictlyAndCountsAnyFaultAsAnEmptyList) {
  // These five fields are the ones the reader requires; the case lacking started_at is refused.
  const std::string base =
      R"("raw_path": "/r/a.webm", "mime": "video/webm", "storage_api_base_url": "s", )"
      R"("started_at": "t0", "updated_at": "t1")";
  struct Case {
    std::string text;
    std::size_t entries;
  };
  // A count of 1 means accepted. Unknown keys are ignored and only summarize_api_base_url may be
  // null. Every other case is refused: a state in the wrong case, a repeated key, negative or null
  // bytes, a segment_index of 2^32 (one past std::uint32_t), text after the array, a missing
  // field, a top-level object, a non-object element, and empty text.
  const Case cases[] = {
      {"[]", 0},
      {" [ ] \n", 0},
      {"[{" + base + R"(, "state": "recording"}])", 1},  // defaults for the rest
      {"[{" + base + R"(, "state": "captured", "extra": [1, 2]}])", 1},
      {"[{" + base + R"(, "state": "recording", "summarize_api_base_url": null}])", 1},
      {"[{" + base + R"(, "state": "Recording"}])", 0},
      {"[{" + base + R"(, "state": "recording", "state": "captured"}])", 0},
      {"[{" + base + R"(, "state": "recording", "bytes": -1}])", 0},
      {"[{" + base + R"(, "state": "recording", "bytes": null}])", 0},
      {"[{" + base + R"(, "state": "recording", "segment_index": 4294967296}])", 0},
      {"[{" + base + R"(, "state": "recording"}] x)", 0},
      {R"([{"raw_path": "/r/a.webm", "mime": "m", "state": "recording", "storage_api_base_url": "s", "updated_at": "t"}])",
       0},
      {"{}", 0},
      {"[1]", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so no case reads a file written by another.
    PrivateHome home;
    testing::write_file(home.manifest(), c.text);
    auto list = manifest_snapshot();
    EXPECT_EQ(list.size(), c.entries) << c.text;
    // The accepted cases leave out bytes, group_id, segment_index and the summary URL, so their
    // defaults are checked here.
    if (c.entries == 1) {
      EXPECT_EQ(list[0].bytes, 0u);
      EXPECT_EQ(list[0].group_id, "");
      EXPECT_EQ(list[0].segment_index, 0u);
      EXPECT_EQ(list[0].summarize_api_base_url, std::nullopt);
    }
  }
}

// One value the strict reader refuses makes the whole file unreadable; a
// change keeps that file aside instead of writing over its captures.
TEST(ManifestOperations, AnUnreadableManifestIsKeptAsideBeforeAChangeReplacesIt) {
  PrivateHome home;
  const std::string text =
      R"([{"raw_path": "/r/a.webm", "mime": "m", "state": "recording", )"
      R"("storage_api_base_url": "s", "started_at": "t", "updated_at": "t", "bytes": -1}])";
  testing::write_file(home.manifest(), text);
  // The unreadable file reads as an empty list, so no entry matches the path and the file stays
  // byte for byte as it was.
  manifest_update_progress("/r/a.webm", RecordingState::Captured, 5);
  EXPECT_EQ(testing::read_file(home.manifest()), text) << "no entry matched: nothing written";
  // An upsert does change the list: the unreadable file is first renamed aside under a
  // "recording_manifest.json.unreadable-" prefix, then the new list holding only b is written.
  manifest_upsert(entry("/r/b.webm"));
  std::vector<fs::path> kept;
  for (const auto& f : fs::directory_iterator(home.manifest().parent_path()))
    if (f.path().filename().string().rfind("recording_manifest.json.unreadable-", 0) == 0)
      kept.push_back(f.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_file(kept[0]), text);
  EXPECT_EQ(raw_paths(manifest_snapshot()), "/r/b.webm;");
}

// A manifest that exists but cannot be opened (no descriptor left, in a
// child process) is left as it is by a change, not taken for unreadable.
TEST(ManifestOperations, AManifestThatCannotBeOpenedIsLeftAsItIs) {
  PrivateHome home;
  manifest_upsert(entry("/r/a.webm"));
  manifest_upsert(entry("/r/b.webm"));
  const std::string text = testing::read_file(home.manifest());
  // Forked, so the descriptor limit binds only the child and not the test process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit none {
      0, 0
    };
    ::getrlimit(RLIMIT_NOFILE, &none);
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
    manifest_upsert(entry("/r/c.webm"));
    manifest_remove("/r/a.webm");
    ::_exit(manifest_snapshot().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nothing could be read";
  EXPECT_EQ(testing::read_file(home.manifest()), text) << "left as it is";
  for (const auto& f : fs::directory_iterator(home.manifest().parent_path()))
    EXPECT_EQ(f.path().filename().string().find(".unreadable-"), std::string::npos) << f.path();
  EXPECT_EQ(raw_paths(manifest_snapshot()), "/r/a.webm;/r/b.webm;");
}

TEST(ManifestOperations, UpsertRemoveAndProgress) {
  PrivateHome home;
  // Taking a snapshot of a missing manifest gives an empty list and does not create the file.
  EXPECT_TRUE(manifest_snapshot().empty());
  EXPECT_FALSE(fs::exists(home.manifest()));
  manifest_upsert(entry("/r/a"));
  manifest_upsert(entry("/r/b"));
  manifest_upsert(entry("/r/c"));
  EXPECT_EQ(raw_paths(manifest_snapshot()), "/r/a;/r/b;/r/c;");
  // The same raw path again replaces the entry and moves it to the end.
  RecordingEntry again = entry("/r/a");
  again.mime = "video/mp4";
  manifest_upsert(again);
  auto list = manifest_snapshot();
  EXPECT_EQ(raw_paths(list), "/r/b;/r/c;/r/a;");
  EXPECT_EQ(list[2].mime, "video/mp4");

  manifest_update_progress("/r/c", RecordingState::Captured, 1234);
  list = manifest_snapshot();
  EXPECT_EQ(list[1].state, RecordingState::Captured);
  EXPECT_EQ(list[1].bytes, 1234u);
  // Progress sets updated_at to the current time in +00:00 form, which must differ from the fixed
  // start time.
  EXPECT_NE(list[1].updated_at, list[1].started_at);
  EXPECT_TRUE(list[1].updated_at.ends_with("+00:00"));

  // No entry for the path: the file is not written.
  auto before = fs::last_write_time(home.manifest());
  std::string text = testing::read_file(home.manifest());
  manifest_update_progress("/r/none", RecordingState::Captured, 1);
  EXPECT_EQ(testing::read_file(home.manifest()), text);
  EXPECT_EQ(fs::last_write_time(home.manifest()), before);

  manifest_remove("/r/b");
  manifest_remove("/r/c");
  manifest_remove("/r/a");
  // Removing the last entry leaves an empty array on disk rather than removing the file.
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
  manifest_remove("/r/none");
  EXPECT_EQ(testing::read_file(home.manifest()), "[]");
}

TEST(ManifestOperations, DuplicatesWrittenByHand) {
  PrivateHome home;
  // Upsert replaces an entry that has the same path, so duplicates can only be written directly,
  // through serialize_manifest.
  auto twice = std::vector<RecordingEntry>{entry("/r/a"), entry("/r/x"), entry("/r/a")};
  testing::write_file(home.manifest(), *serialize_manifest(twice));
  // Progress changes only the first matching entry, at index 0; the remove below drops both
  // copies.
  manifest_update_progress("/r/a", RecordingState::Captured, 7);
  auto list = manifest_snapshot();
  EXPECT_EQ(list[0].bytes, 7u);
  EXPECT_EQ(list[2].bytes, 0u);
  manifest_remove("/r/a");
  EXPECT_EQ(raw_paths(manifest_snapshot()), "/r/x;");
}

TEST(ManifestOperations, AFailedReplacementKeepsTheOldFile) {
  PrivateHome home;
  manifest_upsert(entry("/r/a"));
  std::string old = testing::read_file(home.manifest());
  {
    // Past a file-size limit the temporary file cannot be written whole.
    auto handler = ::signal(SIGXFSZ, SIG_IGN);
    // Twenty bytes above the one-entry file is far less than the two-entry list needs, so the
    // temporary file fails partway through.
    testing::ScopedFileSizeLimit limit(old.size() + 20);
    ::testing::internal::CaptureStderr();
    manifest_upsert(entry("/r/b"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[recording_manifest] temp write failed: File too large (os error 27)\n");
    ::signal(SIGXFSZ, handler);
  }
  EXPECT_EQ(testing::read_file(home.manifest()), old);
  EXPECT_EQ(leftover_temporaries(home), 0);

  // A folder standing where the manifest goes makes the rename fail; the
  // temporary file is removed again.
  PrivateHome other;
  // A directory at the manifest's path, so the temporary file cannot be renamed over it.
  fs::create_directories(other.manifest() / "child");
  ::testing::internal::CaptureStderr();
  manifest_upsert(entry("/r/a"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[recording_manifest] rename failed: ")) << err;
  EXPECT_EQ(leftover_temporaries(other), 0);
}

// Two processes recording into one manifest: every version of the file
// parses, and no process's change is lost to the other's.
TEST(ManifestOperations, TwoDriversCyclingOneManifestLoseNothing) {
  PrivateHome home;
  constexpr int kCycles = 15;
  // Each cycle finalizes one "kept" recording and aborts one "dropped" recording with deleteFile,
  // so the final list should hold exactly the 2 × 15 kept entries, all captured.
  auto cycle = [&](const std::string& who) {
    testing::Driver d(home.env());
    Json start = {{"mime", "video/webm"}, {"storageApiBaseUrl", "https://st.example"}};
    for (int i = 0; i < kCycles; ++i) {
      start["filename"] = who + "-kept-" + std::to_string(i);
      EXPECT_TRUE(d.call(testing::cmd("start_recording_sink", start))["ok"].is_object());
      EXPECT_TRUE(d.call(testing::cmd("finalize_recording_sink"))["ok"].is_object());
      start["filename"] = who + "-dropped-" + std::to_string(i);
      EXPECT_TRUE(d.call(testing::cmd("start_recording_sink", start))["ok"].is_object());
      EXPECT_TRUE(
          d.call(testing::cmd("abort_recording_sink", {{"deleteFile", true}}))["ok"].is_null());
    }
    EXPECT_EQ(d.finish(), 0);
  };
  std::atomic<bool> done{false};
  int unreadable = 0;
  // Reads the file continuously while both drivers run; a missing file is skipped, and text that
  // does not parse counts as a torn write.
  std::thread watcher([&] {
    while (!done) {
      if (auto text = json_file::read_whole(home.manifest()); text && !parse_manifest(*text))
        ++unreadable;
    }
  });
  std::thread a(cycle, "a");
  std::thread b(cycle, "b");
  a.join();
  b.join();
  // Set only after both drivers have joined, so the watcher sees every write.
  done = true;
  watcher.join();
  EXPECT_EQ(unreadable, 0);

  std::set<std::string> kept;
  for (const auto& e : manifest_snapshot()) {
    EXPECT_EQ(e.state, RecordingState::Captured) << e.raw_path;
    kept.insert(fs::path(e.raw_path).filename().string());
  }
  std::set<std::string> expected;
  for (const char* who : {"a", "b"})
    for (int i = 0; i < kCycles; ++i)
      expected.insert(std::string(who) + "-kept-" + std::to_string(i) + ".webm");
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(leftover_temporaries(home), 0);
}

// Entries are grouped by group_id and ordered by segment_index, then by started_at compared as
// text; "   " counts as ungrouped and goes last.
TEST(GroupManifestEntries, NamedGroupsSortedThenUngrouped) {
  auto a = entry("A", "g", 1, "2026-01-02T10:00:02+00:00");
  auto b = entry("B", "", 0);
  auto c = entry("C", "g", 0, "2026-01-02T10:00:05+00:00");
  auto d = entry("D", "h", 0);
  auto e = entry("E", "g", 1, "2026-01-02T10:00:01+00:00");
  auto blank = entry("F", "   ");
  auto padded = entry("G", " h");
  // T1, T2 and P all share index 3. "sam" sorts before "same", and T1 and T2 tie completely, so
  // they keep their input order.
  auto tie1 = entry("T1", "t", 3, "same");
  auto tie2 = entry("T2", "t", 3, "same");
  auto prefix = entry("P", "t", 3, "sam");
  // The largest std::uint32_t index sorts Z last even though its start "a" is the smallest.
  auto big = entry("Z", "t", 4294967295u, "a");

  struct Case {
    std::vector<RecordingEntry> input;
    std::vector<std::string> groups;
  };
  const Case cases[] = {
      {{}, {}},
      {{a, b, c, d, e}, {"C;E;A;", "D;", "B;"}},
      {{blank, d, padded}, {"D;", "G;", "F;"}},
      {{big, tie1, tie2, prefix}, {"P;T1;T2;Z;"}},
  };
  for (const auto& c : cases) {
    auto groups = group_manifest_entries(c.input);
    std::vector<std::string> got;
    for (const auto& g : groups) got.push_back(raw_paths(g));
    EXPECT_EQ(got, c.groups);
  }
}

}  // namespace
}  // namespace qxr::video
