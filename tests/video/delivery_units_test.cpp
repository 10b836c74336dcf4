// The pure pieces of combine and upload, and the mix file's own name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "video/combine_upload.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;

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

TEST(BuildAmixArgs, MixesMicrophoneAndLoopbackIntoPcm) {
  EXPECT_EQ(build_amix_args("m.wav", "l.wav", "o.wav"),
            (std::vector<std::string>{"-i", "m.wav", "-i", "l.wav", "-filter_complex",
                                      "[0:a][1:a]amix=inputs=2:normalize=1[a]", "-map", "[a]",
                                      "-c:a", "pcm_s16le", "-y", "o.wav"}));
}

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
  auto missing = reserve_mix_file(dir / "no such folder", stamp);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qxr::video
