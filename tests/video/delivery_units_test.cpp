// The pure pieces of combine and upload, and the mix file's own name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auth/fakes.h"
#include "fixtures/files.h"
#include "fixtures/temp_dir.h"
#include "net/url_policy.h"
#include "services/upload_journal.h"
#include "video/combine_upload.h"
#include "video/upload_tasks.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;

// Every case fits a flag when audio exceeds video + max(expected, 0) + 5 seconds. With 60 s of
// video and no expectation the limit is 65, so 65.0 passes and 65.1 is flagged. An expectation of
// 30 lifts the limit to 95, so 90 passes, and -3 is treated as 0.
TEST(IsTruncated, SoundMayOutlastThePictureByFiveSecondsBeyondTheExpected) {
  struct Case {
    double video, audio, expected;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {60.0, 65.0, 0, false},    {60.0, 65.1, 0, true},
      {60.0, 90.0, 30.0, false}, {60.0, 65.1, -3, true},  // a negative expectation counts as 0
      {90.0, 10.0, 0, false},                             // a longer picture is never flagged
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_truncated(c.video, c.audio, c.expected), c.truncated)
        << c.video << " " << c.audio << " " << c.expected;
}

// The order matters: input 0 is the microphone and input 1 the loopback, amix with normalize=1
// mixes their audio into [a], that label is mapped out as 16-bit little-endian PCM, and -y
// overwrites an existing output.
TEST(BuildAmixArgs, MixesMicrophoneAndLoopbackIntoPcm) {
  EXPECT_EQ(build_amix_args("m.wav", "l.wav", "o.wav"),
            (std::vector<std::string>{"-i", "m.wav", "-i", "l.wav", "-filter_complex",
                                      "[0:a][1:a]amix=inputs=2:normalize=1[a]", "-map", "[a]",
                                      "-c:a", "pcm_s16le", "-y", "o.wav"}));
}

// The list holds each source that is present, then the chosen file unless it equals one of them.
// "/r//l.wav" equals "/r/l.wav" because std::filesystem::path compares element by element, so the
// loopback appears once.
TEST(DualAudioCleanupList, ListsTheUsableFilesAndTheChosenOneOnce) {
  struct Case {
    std::optional<fs::path> mic, loopback;
    fs::path chosen;
    std::vector<fs::path> list;
  };
  const std::vector<Case> cases = {
      {"/r/m.wav", "/r/l.wav", "/r/mix.wav", {"/r/m.wav", "/r/l.wav", "/r/mix.wav"}},
      {std::nullopt, "/r/l.wav", "/r//l.wav", {"/r/l.wav"}},  // compared by components
      {"/r/m.wav", std::nullopt, "/r/m.wav", {"/r/m.wav"}},
      {std::nullopt, std::nullopt, "/r/f.wav", {"/r/f.wav"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dual_audio_cleanup_list(c.mic, c.loopback, c.chosen), c.list);
}

// Each call must leave its name taken on disk, or the second call with the same stamp would return
// the same name; the suffix starts at -1 for the second file.
TEST(ReserveMixFile, TakesTheNextFreeNameInTheSameSecond) {
  testing::TempDir dir;
  const std::string stamp = "2025-03-07_14-05-09";
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto mix = reserve_mix_file(dir.path(), stamp);
    ASSERT_TRUE(mix) << mix.error().message();
    names.push_back(mix->filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mixed-2025-03-07_14-05-09.wav",
                                             "mixed-2025-03-07_14-05-09-1.wav",
                                             "mixed-2025-03-07_14-05-09-2.wav"}));
  // A missing folder is not created: the call fails with the OS text for ENOENT.
  auto missing = reserve_mix_file(dir / "no such folder", stamp);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// Records each event as its name and compact JSON text; the mutex guards seen against concurrent
// emits.
class Events final : public EventSink {
 public:
  Status emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(m);
    seen.emplace_back(std::string(name), json::compact(payload));
    return {};
  }
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> seen;
};

// The summary task refuses a file below 500 KB as a terminal failure, and
// reports an upload failure without a code with errorCode null.
TEST(SummarizeUploadTask, RefusesFilesBelowTheMinimumSize) {
  testing::TempDir dir;
  testing::ScopedKnownFolders folders(dir.path());
  auto events = std::make_shared<Events>();
  AppHandle app(events, std::make_shared<ManagedState>());
  // A default SharedAuthState holds no token, so a file large enough to pass the size check fails
  // with "No access token available".
  auto session = std::make_shared<auth::SharedAuthState>();  // signed out
  struct Case {
    std::size_t size;
    std::string error;
  };
  // The minimum is 512000 bytes, shown as 500.00 KB, so a KB here is 1024 bytes. 511000 / 1024 =
  // 499.02, and 511999 / 1024 = 499.999 rounds to 500.00 in the message yet is still refused.
  const std::vector<Case> cases = {
      {511000,
       "File too small: The file size (499.02 KB) is too small. Minimum file size is 500.00 KB "
       "(500KB)."},
      {511999,
       "File too small: The file size (500.00 KB) is too small. Minimum file size is 500.00 KB "
       "(500KB)."},
      {0,
       "File too small: The file size (0.00 KB) is too small. Minimum file size is 500.00 KB "
       "(500KB)."},
      {512000, "No access token available"},  // big enough: the upload is tried
  };
  for (const auto& c : cases) {
    fs::path file = dir / ("rec-" + std::to_string(c.size) + ".mp4");
    testing::write_file(file, std::string(c.size, 'x'));
    services::PendingUpload entry;
    entry.mp4_path = file.string();
    // Written first so the task has a journal record for this file to update.
    ASSERT_TRUE(services::journal_upsert(entry));
    events->seen.clear();
    ::testing::internal::CaptureStdout();
    const std::string base = "https://api." + std::string(net::service_domain());
    summarize_upload_task({app, file.string(), base, "", "live", session});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "🚀 Summarize upload start (live): " + file.string() + "\n");
    ASSERT_EQ(events->seen.size(), 1u);
    EXPECT_EQ(events->seen[0].first, "summarize-status");
    Json expected = {{"error", c.error}};
    // Only the case that reaches the upload carries errorCode, null because that failure has no
    // code; the size refusal omits the key.
    if (c.size >= 512000) expected["errorCode"] = nullptr;
    expected["filePath"] = file.string();
    expected["source"] = "live";
    expected["status"] = "FAILED";
    EXPECT_EQ(events->seen[0].second, json::compact(expected));
    auto journal = services::journal_snapshot();
    // A size refusal counts as one terminal failure, while the token failure leaves the count at
    // 0.
    EXPECT_EQ(journal.back().summary_terminal_failures, c.size < 512000 ? 1u : 0u) << c.size;
  }
}

}  // namespace
}  // namespace qxr::video
