// The upload journal on real files: its exact format, the strict reader, the
// path-keyed operations, the back-off, the deletion of delivered recordings,
// and two processes (and a killed one) writing it.
#include "services/upload_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/fakes.h"
#include "core/process.h"
#include "fixtures/captured_events.h"
#include "fixtures/files.h"
#include "fixtures/removable_drive.h"
#include "fixtures/temp_dir.h"

namespace qxr::services {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

PendingUpload entry(std::string path) {
  PendingUpload e;
  e.mp4_path = std::move(path);
  e.output_filename = "out.mp4";
  e.storage_api_base_url = "https://api.localhost";
  e.created_at = "2026-12-15T07:00:00+00:00";
  return e;
}

class Journal : public ::testing::Test {
 protected:
  fs::path file() const { return *journal_path(); }
  fs::path recordings() const { return dir_ / "Downloads" / "QuorvellaAI" / "Recordings"; }
  void TearDown() override { set_journal_clock(nullptr); }
  ino_t inode() const {
    struct stat st {};
    ::stat(file().c_str(), &st);
    return st.st_ino;
  }

  testing::TempDir dir_;
  testing::ScopedKnownFolders folders_{dir_.path()};
};

TEST_F(Journal, WritesEveryKeyPrettyInDeclaredOrder) {
  EXPECT_EQ(file(), dir_ / "roaming" / "QuorvellaAI" / "pending_uploads.json");
  journal_remove("nothing");
  EXPECT_EQ(read_file(file()), "[]") << "an empty journal, no line break";

  PendingUpload e = entry("C:\\Users\\Zoë\\Recordings\\a \"b\".mp4");
  e.summarize_api_base_url = "https://sum.localhost";
  e.tracking_key = "k\t1";
  e.attempts = 3;
  ASSERT_TRUE(journal_upsert(e));
  EXPECT_EQ(read_file(file()), R"([
  {
    "mp4_path": "C:\\Users\\Zoë\\Recordings\\a \"b\".mp4",
    "output_filename": "out.mp4",
    "storage_api_base_url": "https://api.localhost",
    "summarize_api_base_url": "https://sum.localhost",
    "storage_done": false,
    "summary_done": false,
    "summary_required": true,
    "tracking_key": "k\t1",
    "created_at": "2026-12-15T07:00:00+00:00",
    "attempts": 3,
    "last_attempt_at": null,
    "terminal_failures": 0,
    "retired_at": null,
    "storage_terminal_failures": 0,
    "summary_terminal_failures": 0,
    "mp4_device": null,
    "stored_file": null
  }
])");
  EXPECT_EQ(journal_snapshot(), std::vector<PendingUpload>{e}) << "read back whole";
  // Nothing but the journal and its lock file is left in the folder.
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(file().parent_path()))
    names.push_back(f.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pending_uploads.json", "pending_uploads.json.lock"}));
}

TEST_F(Journal, ReadsStrictlyWithDefaults) {
  struct Case {
    std::string text;
    std::size_t entries;  // 0: unreadable or empty
  };
  const std::string required =
      R"("mp4_path":"/a","output_filename":"o","storage_api_base_url":"https://s")";
  const std::vector<Case> cases = {
      {"  [{" + required + "}]\n ", 1},
      {"[{" + required + R"(,"unknown":5,"tracking_key":null})" + "]", 1},
      {R"([["/a","o","https://s",null]])", 1},
      {R"([["/a","o","https://s",null,true,false,false,"k","t",2,null,1,null]])", 1},
      {R"([["/a","o","https://s"]])", 0},  // the fourth value is required in this form
      {"[{" + required + "}] []", 0},      // text after the array
      {"{" + required + "}", 0},           // not an array
      {"[{" + required + R"(,"mp4_path":"/b"})" + "]", 0},  // a key twice
      {"[{" + required + R"(,"attempts":-1})" + "]", 0},
      {"[{" + required + R"(,"storage_done":null})" + "]", 0},
      {R"([{"mp4_path":"/a","output_filename":"o"}])", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    EXPECT_EQ(journal_snapshot().size(), c.entries) << c.text;
  }
  write_file(file(), "[{" + required + "}]");
  PendingUpload read = journal_snapshot().at(0);
  EXPECT_TRUE(read.summary_required) << "a missing summary_required reads as true";
  EXPECT_EQ(read.created_at, "");
  EXPECT_EQ(read.attempts, 0u);
  write_file(file(), R"([["/a","o","https://s",null,true,false,false,"k","t",2,null,1,null]])");
  read = journal_snapshot().at(0);
  EXPECT_TRUE(read.storage_done);
  EXPECT_FALSE(read.summary_required);
  EXPECT_EQ(read.tracking_key, "k");
  EXPECT_EQ(read.attempts, 2u);
  EXPECT_EQ(read.summary_terminal_failures, 1u) << "storage done: the summary's count";
  EXPECT_EQ(read.storage_terminal_failures, 0u);
}

TEST_F(Journal, ActsOnEntriesByExactPath) {
  // A hand-edited journal with the same path twice.
  write_file(file(), *serialize_journal({entry("/r/A.mp4"), entry("/r/a.mp4"), entry("/r/a.mp4"),
                                         entry("/r\\a.mp4")}));
  journal_record_failure("/r/a.mp4", DeliveryHalf::Storage, true);
  journal_set_tracking_key("/r/a.mp4", "key-1");
  journal_set_tracking_key("/r/a.mp4", "key-2");  // replaces the first
  auto list = journal_snapshot();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].storage_terminal_failures, 0u) << "letter case differs";
  EXPECT_EQ(list[1].storage_terminal_failures, 1u);
  EXPECT_EQ(list[1].tracking_key, "key-2");
  EXPECT_EQ(list[2].storage_terminal_failures, 0u) << "only the first match changes";
  EXPECT_EQ(list[3].storage_terminal_failures, 0u) << "separators differ";

  // A failure that is not terminal does not even rewrite the file.
  ino_t before = inode();
  journal_record_failure("/r/a.mp4", DeliveryHalf::Storage, false);
  EXPECT_EQ(inode(), before);
  journal_record_attempt("no such path");
  EXPECT_NE(inode(), before) << "an operation that matches nothing still rewrites";
  EXPECT_EQ(journal_snapshot(), list);

  PendingUpload moved = entry("/r/A.mp4");
  moved.output_filename = "new.mp4";
  ASSERT_TRUE(journal_upsert(moved));
  ASSERT_TRUE(journal_upsert(entry("/r/a.mp4")));
  list = journal_snapshot();
  ASSERT_EQ(list.size(), 3u) << "upsert drops every entry of its path";
  EXPECT_EQ(list[0].mp4_path, "/r\\a.mp4");
  EXPECT_EQ(list[1], moved) << "moved to the end";
  EXPECT_EQ(list[2].mp4_path, "/r/a.mp4");

  EXPECT_EQ(journal_mark_summary_done("unknown"), std::nullopt);
  journal_remove("/r/a.mp4");
  EXPECT_EQ(journal_snapshot().size(), 2u);
}

TEST_F(Journal, NamesAPathByItsTextOrByTheFileItSpells) {
  const fs::path kept = recordings() / "kept.mp4";
  write_file(kept, "mp4");
  write_file(recordings() / "other.mp4", "mp4");
  ASSERT_TRUE(journal_upsert(entry(kept.string())));
  ASSERT_TRUE(journal_upsert(entry("/nowhere/gone.mp4")));

  EXPECT_TRUE(journal_names(kept));
  EXPECT_TRUE(journal_names(recordings() / "." / "kept.mp4")) << "another spelling of one file";
  EXPECT_TRUE(journal_names("/nowhere/gone.mp4")) << "a missing file is named by its text";
  EXPECT_FALSE(journal_names(recordings() / "other.mp4"));
  EXPECT_FALSE(journal_names(recordings() / "Kept.mp4"));
  journal_remove(kept.string());
  EXPECT_FALSE(journal_names(kept));
}

TEST_F(Journal, RecordsAttemptsAndRetirementsAtTheJournalsClock) {
  auto at = *time::parse_rfc3339("2026-12-15T07:00:00.250+00:00");
  set_journal_clock([&] { return at; });
  PendingUpload e = entry("/r/a.mp4");
  e.attempts = UINT32_MAX;
  ASSERT_TRUE(journal_upsert(e));
  journal_record_attempt("/r/a.mp4");
  journal_retire("/r/a.mp4");
  auto read = journal_snapshot().at(0);
  EXPECT_EQ(read.attempts, UINT32_MAX) << "saturates";
  EXPECT_EQ(read.last_attempt_at, "2026-12-15T07:00:00.250+00:00");
  EXPECT_EQ(read.retired_at, "2026-12-15T07:00:00.250+00:00");
}

TEST(RetryEligibility, BacksOffAndGivesUpAfterTwoTerminalFailures) {
  auto now = *time::parse_rfc3339("2026-12-15T12:00:00+00:00");
  auto ago = [&](std::chrono::seconds s) { return time::format_rfc3339(now - s); };
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::uint32_t attempts;
    std::optional<std::string> last;
    std::uint32_t terminal;
    bool retired;
    RetryEligibility verdict;
  };
  using R = RetryEligibility;
  const std::vector<Case> cases = {
      {0, std::nullopt, 0, false, R::Due},
      {3, ago(minutes(20) - seconds(1)), 0, false, R::Skip},
      {3, ago(minutes(20)), 0, false, R::Due},
      {1, ago(minutes(4)), 0, false, R::Skip},
      {1, ago(minutes(5)), 0, false, R::Due},
      {7, ago(minutes(319)), 0, false, R::Skip},
      {8, ago(minutes(359)), 0, false, R::Skip},
      {40, ago(minutes(360)), 1, false, R::Due},
      {0, time::format_rfc3339(now + seconds(30)), 0, false, R::Skip},  // in the future
      {0, time::format_rfc3339(now), 0, false, R::Due},
      {5, "yesterday", 0, false, R::Due},
      {1, "2026-12-15T13:55:00+02:00", 0, false, R::Due},  // 11:55 UTC, 5 minutes ago
      {0, std::nullopt, 2, false, R::Exhausted},
      {0, std::nullopt, 7, true, R::Skip},
      // Beyond the nanosecond clock's years 1678-2262: still the future or
      // the past, never wrapped around.
      {0, "9999-12-31T23:59:59+00:00", 0, false, R::Skip},
      {3, "2300-01-01T00:00:00+00:00", 0, false, R::Skip},
      {8, "2262-04-12T00:00:00+00:00", 0, false, R::Skip},
      {8, "0001-01-01T00:00:00+00:00", 0, false, R::Due},
      {1, "1600-06-01T12:00:00-05:00", 0, false, R::Due},
  };
  for (const auto& c : cases) {
    PendingUpload e = entry("/a");
    e.attempts = c.attempts;
    e.last_attempt_at = c.last;
    e.storage_terminal_failures = c.terminal;
    if (c.retired) e.retired_at = "2026-12-15T00:00:00+00:00";
    EXPECT_EQ(retry_eligibility(e, now), c.verdict)
        << c.attempts << " " << c.last.value_or("-") << " " << c.terminal;
  }
}

// The version before read each entry with exactly these keys and types
// (any other key ignored, a wrong type refusing the whole file), and
// retired an entry at two terminal failures of either half.
struct PreviousVersionEntry {
  bool storage_done = false;
  std::uint32_t terminal_failures = 0;
  bool retired = false;
};
const std::vector<std::string> kPreviousVersionKeys = {
    "mp4_path",     "output_filename", "storage_api_base_url", "summarize_api_base_url",
    "storage_done", "summary_done",    "summary_required",     "tracking_key",
    "created_at",   "attempts",        "last_attempt_at",      "terminal_failures",
    "retired_at"};
Result<PreviousVersionEntry> read_as_previous_version(const Json& element) {
  return json::read_object(element, "struct PendingUpload", [](const json::ObjectReader& r) {
    PreviousVersionEntry p;
    (void)r.req<std::string>("mp4_path");
    (void)r.req<std::string>("output_filename");
    (void)r.req<std::string>("storage_api_base_url");
    (void)r.opt<std::string>("summarize_api_base_url");
    p.storage_done = r.or_default<bool>("storage_done", false);
    (void)r.or_default<bool>("summary_done", false);
    (void)r.or_default<bool>("summary_required", true);
    (void)r.opt<std::string>("tracking_key");
    (void)r.or_default<std::string>("created_at", "");
    (void)r.or_default<std::uint32_t>("attempts", 0);
    (void)r.opt<std::string>("last_attempt_at");
    p.terminal_failures = r.or_default<std::uint32_t>("terminal_failures", 0);
    p.retired = r.opt<std::string>("retired_at").has_value();
    return p;
  });
}
RetryEligibility previous_version_verdict(const PreviousVersionEntry& p) {
  if (p.retired) return RetryEligibility::Skip;
  return p.terminal_failures >= 2 ? RetryEligibility::Exhausted : RetryEligibility::Due;
}

// Each half counts its own terminal failures: the summary's refusals end
// the summary half only, and the entry is retired for them only once its
// storage is done. The file the version before reads gives it the same
// verdict, and what it writes back (its own keys only) reads here with the
// same verdict again.
TEST_F(Journal, EachHalfCountsItsOwnTerminalFailuresInAFormTheVersionBeforeReads) {
  using R = RetryEligibility;
  struct Case {
    bool storage_done;
    bool summary_required;
    std::uint32_t storage, summary;
    R verdict;
    bool summary_over;
  };
  const std::vector<Case> cases = {
      {false, true, 0, 2, R::Due, true},  // "File too small" twice, the store down
      {false, true, 0, 9, R::Due, true},         {false, true, 1, 1, R::Due, false},
      {false, true, 2, 0, R::Exhausted, false},  {false, true, 2, 5, R::Exhausted, true},
      {true, true, 0, 2, R::Exhausted, true},  // stored, the summary refused for good
      {true, true, 4, 1, R::Due, false},       // stored: its failures count no more
      {false, false, 0, 2, R::Due, false},     // no summary wanted
      {false, false, 2, 0, R::Exhausted, false},
  };
  const auto now = *time::parse_rfc3339("2026-12-15T12:00:00+00:00");
  std::vector<PendingUpload> entries;
  for (const auto& c : cases) {
    PendingUpload e = entry("/r/" + std::to_string(entries.size()) + ".mp4");
    e.storage_done = c.storage_done;
    e.summary_required = c.summary_required;
    e.storage_terminal_failures = c.storage;
    e.summary_terminal_failures = c.summary;
    EXPECT_EQ(retry_eligibility(e, now), c.verdict) << entries.size();
    EXPECT_EQ(summary_refused_for_good(e), c.summary_over) << entries.size();
    entries.push_back(e);
  }
  {
    std::lock_guard lock(journal_lock());
    ASSERT_TRUE(save_journal(entries));
  }
  auto stored = json::parse(read_file(file()));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), cases.size());
  Json written_back = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto previous = read_as_previous_version((*stored)[i]);
    ASSERT_TRUE(previous) << previous.error().message();
    EXPECT_EQ(previous_version_verdict(*previous), cases[i].verdict) << i;
    Json own = Json::object();
    for (const auto& key : kPreviousVersionKeys) own[key] = (*stored)[i][key];
    written_back.push_back(own);
  }
  write_file(file(), json::pretty(written_back));
  auto read_back = journal_snapshot();
  ASSERT_EQ(read_back.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(retry_eligibility(read_back[i], now), cases[i].verdict) << i;
    EXPECT_EQ(read_back[i].mp4_device, std::nullopt);
    EXPECT_EQ(read_back[i].stored_file, std::nullopt);
  }

  // A journal as the version before wrote it: its one count goes to the
  // half that decides the entry.
  write_file(file(), R"([
  {
    "mp4_path": "/r/pending.mp4",
    "output_filename": "out.mp4",
    "storage_api_base_url": "https://api.localhost",
    "summarize_api_base_url": "https://sum.localhost",
    "storage_done": false,
    "summary_done": false,
    "summary_required": true,
    "tracking_key": null,
    "created_at": "2026-12-15T07:00:00+00:00",
    "attempts": 1,
    "last_attempt_at": "2026-12-15T07:05:00+00:00",
    "terminal_failures": 1,
    "retired_at": null
  },
  {
    "mp4_path": "/r/stored.mp4",
    "output_filename": "out.mp4",
    "storage_api_base_url": "https://api.localhost",
    "summarize_api_base_url": "https://sum.localhost",
    "storage_done": true,
    "summary_done": false,
    "summary_required": true,
    "tracking_key": null,
    "created_at": "2026-12-15T07:00:00+00:00",
    "attempts": 2,
    "last_attempt_at": null,
    "terminal_failures": 2,
    "retired_at": null
  }
])");
  auto old = journal_snapshot();
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[0].storage_terminal_failures, 1u);
  EXPECT_EQ(old[0].summary_terminal_failures, 0u);
  EXPECT_EQ(old[0].attempts, 1u);
  EXPECT_EQ(old[1].storage_terminal_failures, 0u);
  EXPECT_EQ(old[1].summary_terminal_failures, 2u);
  EXPECT_EQ(retry_eligibility(old[1], now), R::Exhausted);
  EXPECT_EQ(old[0].mp4_device, std::nullopt) << "the version before recorded no device";
}

// A file is proven gone only by its absence from a folder that is there on
// the device its entry recorded: a drive taken away leaves its mount point
// empty, and an entry of the version before (no device) proves nothing.
TEST_F(Journal, AFileIsGoneOnlyFromTheFolderAndDeviceItWasRecordedOn) {
  testing::RemovableDrive drive(dir_ / "medium");
  if (!drive.usable()) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
  const fs::path mount_point = recordings() / "drive";
  fs::create_directories(mount_point);
  ASSERT_TRUE(drive.attach(mount_point));
  const fs::path on_drive = mount_point / "a.mp4";
  write_file(on_drive, "mp4");
  PendingUpload recorded = entry(on_drive.string());
  recorded.mp4_device = drive.device();
  PendingUpload legacy = entry((recordings() / "legacy.mp4").string());
  ASSERT_TRUE(journal_upsert(recorded));
  ASSERT_TRUE(journal_upsert(legacy));
  using O = GoneCheck::Outcome;
  EXPECT_EQ(journal_remove_if_gone(on_drive.string()).outcome, O::Readable);
  EXPECT_EQ(journal_remove_if_gone("/r/none.mp4").outcome, O::NoEntry);

  ASSERT_TRUE(drive.detach());
  auto away = journal_remove_if_gone(on_drive.string());
  EXPECT_EQ(away.outcome, O::Kept) << "an empty mount point on another device";
  EXPECT_EQ(away.error, ENOENT);
  EXPECT_EQ(journal_remove_if_gone(legacy.mp4_path).outcome, O::Kept) << "no device recorded";
  EXPECT_EQ(journal_snapshot().size(), 2u);

  ASSERT_TRUE(drive.attach(mount_point));
  fs::remove(on_drive);
  EXPECT_EQ(journal_remove_if_gone(on_drive.string()).outcome, O::Removed)
      << "deleted from the drive while it is there";
  EXPECT_EQ(journal_snapshot(), std::vector<PendingUpload>{legacy});

  // The pass records the device of a file it reads; from then on that
  // entry's file can be proven gone.
  write_file(legacy.mp4_path, "mp4");
  struct stat st {};
  ASSERT_EQ(::stat(legacy.mp4_path.c_str(), &st), 0);
  auto busy =
      journal_take_retry_turn(legacy.mp4_path, journal_now(), st.st_dev, [] { return true; });
  EXPECT_EQ(busy.verdict, RetryEligibility::Skip) << "a task of this process delivers it";
  ASSERT_TRUE(busy.entry);
  EXPECT_EQ(busy.entry->attempts, 0u);
  EXPECT_EQ(journal_snapshot().at(0).mp4_device, static_cast<std::uint64_t>(st.st_dev));
  fs::remove(legacy.mp4_path);
  EXPECT_EQ(journal_remove_if_gone(legacy.mp4_path).outcome, O::Removed);
  EXPECT_TRUE(journal_snapshot().empty());
}

// The store holds the bytes its upload read: a recording changed since is
// not deleted when its summary completes later; its entry stays and takes
// its storage upload again.
TEST_F(Journal, ARecordingChangedSinceItWasStoredIsKeptWhenItsSummaryCompletes) {
  fs::create_directories(recordings());
  const fs::path mp4 = recordings() / "late.mp4";
  write_file(mp4, std::string(4096, 'a'));
  fs::last_write_time(mp4, fs::last_write_time(mp4) - std::chrono::hours(1));
  ASSERT_TRUE(journal_upsert(entry(mp4.string())));
  journal_set_tracking_key(mp4.string(), "trk-late");
  journal_mark_storage_done(mp4.string(), identity_of(mp4));
  ASSERT_EQ(journal_snapshot().size(), 1u) << "the summary is still to come";
  std::ofstream(mp4, std::ios::binary | std::ios::app) << "more";

  EXPECT_EQ(journal_mark_summary_done("trk-late"), mp4.string());
  EXPECT_TRUE(fs::exists(mp4)) << "not what the store holds";
  auto entries = journal_snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].storage_done) << "to be uploaded again";
  EXPECT_TRUE(entries[0].summary_done);

  ::testing::internal::CaptureStdout();
  journal_mark_storage_done(mp4.string(), identity_of(mp4));
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(mp4)) << "stored as it is now, then deleted";
  EXPECT_TRUE(journal_snapshot().empty());
}

// The strict reader refuses a whole file for one bad value; a change must
// not then write over the deliveries the file still lists.
TEST_F(Journal, AnUnreadableJournalIsKeptAsideBeforeAChangeReplacesIt) {
  testing::capture_events_and_logs();
  {
    std::lock_guard lock(testing::captured().m);
    testing::captured().log_lines.clear();
  }
  std::vector<PendingUpload> five;
  for (int i = 0; i < 5; ++i) five.push_back(entry("/r/" + std::to_string(i) + ".mp4"));
  std::string text = *serialize_journal(five);
  auto at = text.find("\"attempts\": 0", text.find("/r/2.mp4"));
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 14, "\"attempts\": -1");
  fs::create_directories(file().parent_path());
  write_file(file(), text);
  EXPECT_TRUE(journal_snapshot().empty()) << "one bad value: the whole file is unreadable";
  EXPECT_EQ(read_file(file()), text) << "reading changes nothing";

  auto kept = [&] {
    std::vector<fs::path> out;
    for (const auto& f : fs::directory_iterator(file().parent_path()))
      if (f.path().filename().string().rfind("pending_uploads.json.unreadable-", 0) == 0)
        out.push_back(f.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(journal_upsert(entry("/r/new.mp4")));
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(read_file(kept()[0]), text) << "kept byte for byte";
  EXPECT_EQ(journal_snapshot(), std::vector<PendingUpload>{entry("/r/new.mp4")});
  bool logged = false;
  {
    std::lock_guard lock(testing::captured().m);
    for (const auto& line : testing::captured().log_lines)
      logged |= line.find("ERROR") != std::string::npos &&
                line.find("unreadable upload journal kept aside") != std::string::npos &&
                line.find("-1") != std::string::npos;
  }
  EXPECT_TRUE(logged) << "an error event names the reason";

  // Another unreadable file in the same second is kept beside the first.
  write_file(file(), "[1]");
  journal_remove("/r/none.mp4");
  ASSERT_EQ(kept().size(), 2u);
  std::set<std::string> contents = {read_file(kept()[0]), read_file(kept()[1])};
  EXPECT_EQ(contents, (std::set<std::string>{text, "[1]"}));
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(Journal, DeletesADeliveredRecordingOnlyInsideTheRecordingsFolder) {
  fs::create_directories(recordings());
  write_file(recordings() / "in.mp4", "x");
  write_file(dir_ / "elsewhere.mp4", "x");
  fs::create_symlink(dir_ / "elsewhere.mp4", recordings() / "link.mp4");
  struct Case {
    fs::path file;
    bool summary_required;
    bool deleted;
    std::string line;
  };
  const std::vector<Case> cases = {
      {recordings() / "in.mp4", false, true,
       "[upload_journal] deleted local recording after storage+summary success: "},
      {dir_ / "elsewhere.mp4", false, false,
       "[upload_journal] refusing to delete outside recordings dir: "},
      // A link inside the folder to a file outside it is judged by its target.
      {recordings() / "link.mp4", false, false,
       "[upload_journal] refusing to delete outside recordings dir: "},
  };
  for (const auto& c : cases) {
    PendingUpload e = entry(c.file.string());
    e.summary_required = c.summary_required;
    ASSERT_TRUE(journal_upsert(e));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    journal_mark_storage_done(e.mp4_path);
    std::string printed =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, c.line + e.mp4_path + "\n");
    EXPECT_EQ(fs::exists(fs::symlink_status(c.file)), !c.deleted) << c.file;
    EXPECT_TRUE(journal_snapshot().empty()) << "the entry leaves the journal either way";
  }

  // Both halves needed: storage alone keeps the entry; the summary's
  // completion by its tracking key then finishes it.
  write_file(recordings() / "both.mp4", "x");
  PendingUpload both = entry((recordings() / "both.mp4").string());
  ASSERT_TRUE(journal_upsert(both));
  journal_set_tracking_key(both.mp4_path, "trk");
  journal_mark_storage_done(both.mp4_path);
  EXPECT_EQ(journal_snapshot().size(), 1u);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(journal_mark_summary_done("trk"), both.mp4_path);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(recordings() / "both.mp4"));
  EXPECT_TRUE(journal_snapshot().empty());

  // Without a recordings folder the entry is dropped and the file kept,
  // silently.
  fs::remove_all(dir_ / "Downloads");
  ASSERT_TRUE(journal_upsert(entry((dir_ / "elsewhere.mp4").string())));
  ::testing::internal::CaptureStderr();
  journal_mark_storage_done((dir_ / "elsewhere.mp4").string());
  PendingUpload none = entry((dir_ / "elsewhere.mp4").string());
  none.summary_required = false;
  ASSERT_TRUE(journal_upsert(none));
  journal_mark_storage_done(none.mp4_path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere.mp4"));
  EXPECT_TRUE(journal_snapshot().empty());
}

// The journal writer program, in the same home.
process::Child start_writer(const fs::path& home, const std::string& prefix, int count) {
  auto child =
      process::spawn(QXR_JOURNAL_WRITER_PATH, {home.string(), prefix, std::to_string(count)});
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(child).value();
}

TEST_F(Journal, TwoProcessesNeverLoseEachOthersChanges) {
  auto a = start_writer(dir_.path(), "a", 150);
  auto b = start_writer(dir_.path(), "b", 150);
  EXPECT_EQ(*a.wait(), 0);
  EXPECT_EQ(*b.wait(), 0);
  EXPECT_EQ(journal_snapshot().size(), 300u);
}

// A writer killed at random moments leaves the old list or the new one: a
// run of entries p0, p1, ... with nothing missing and nothing half written.
TEST_F(Journal, AKilledWriterLeavesTheOldOrTheNewList) {
  // A journal of a few entries first, so every kill meets a file to replace.
  auto seed = start_writer(dir_.path(), "p", 5);
  ASSERT_EQ(*seed.wait(), 0);
  std::mt19937 random(20261215);
  std::size_t longest = 0;
  for (int round = 0; round < 20; ++round) {
    auto writer = start_writer(dir_.path(), "p", 1000000);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 100000));
    writer.kill(SIGKILL);
    (void)writer.wait();
    auto text = read_file(file());
    auto list = parse_journal(text);
    ASSERT_TRUE(list) << "round " << round << ": " << list.error().message();
    for (std::size_t i = 0; i < list->size(); ++i)
      ASSERT_EQ((*list)[i].mp4_path, "p" + std::to_string(i)) << "round " << round;
    longest = std::max(longest, list->size());
  }
  EXPECT_GE(longest, 5u);
}

}  // namespace
}  // namespace qxr::services
