/*
 * Checks the recording path helpers. They turn a name into a file in the video recordings folder,
 * which is QuorvellaAI/Recordings under the download folder, else under the profile's Downloads.
 * They also pick the audio folder's fallback, create the video folder, compare paths by whole
 * components, and vet input files and output paths against the recordings roots. PrivateHome gives
 * each test its own home. FixedFolders replaces the known folders, and ResetFolders puts the
 * system ones back when it leaves scope.
 */
#include "recordings/paths.h"

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "video/support.h"

namespace qxr::recordings {
namespace {

namespace fs = std::filesystem;
using testing::PrivateHome;

// Known folders of our choosing, for the cases without a Downloads folder.
class FixedFolders final : public platform::KnownFolders {
 public:
  // Public fields are read on every call, so a test can change the answers through a raw pointer
  // after handing ownership to set_known_folders.
  std::optional<fs::path> down, docs, prof;
  std::optional<fs::path> downloads() override { return down; }
  std::optional<fs::path> documents() override { return docs; }
  std::optional<fs::path> profile() override { return prof; }
  std::optional<fs::path> roaming_app_data() override { return std::nullopt; }
  fs::path temp() override { return "/tmp"; }
};

// Restores the system folders in its destructor, so an ASSERT that returns early does not leave
// FixedFolders installed for later tests.
struct ResetFolders {
  ~ResetFolders() { platform::set_known_folders(nullptr); }
};

TEST(RecordingOutputPath, NamesAPlainFileInTheVideoFolderWithoutCreatingIt) {
  PrivateHome home;
  struct Case {
    std::string name, extension, result;
  };
  // The extension replaces only the last suffix (a.b.c gives a.b.mp4), a leading dot is part of
  // the name, and a trailing dot, slash or backslash is dropped. A colon is kept unless it follows
  // a single leading letter.
  const Case cases[] = {
      {"team-sync", "webm", "team-sync.webm"},
      {"meeting", "webm", "meeting.webm"},
      {"meeting.mp4", "webm", "meeting.webm"},
      {"a.b.c", "mp4", "a.b.mp4"},
      {".hidden", "mp4", ".hidden.mp4"},
      {"name.", "mp4", "name.mp4"},
      {"meeting/", "webm", "meeting.webm"},
      {"meeting\\", "webm", "meeting.webm"},
      {"ab:name", "webm", "ab:name.webm"},
      {"réunion 1", "mp4", "réunion 1.mp4"},
      {"1:x", "webm", "1:x.webm"},
      {"nbsp\u00a0x", "mp4", "nbsp\u00a0x.mp4"},
  };
  for (const auto& c : cases) {
    auto path = recording_output_path(c.name, c.extension);
    ASSERT_TRUE(path) << c.name << ": " << path.error().message();
    EXPECT_EQ(*path, home.recordings() / c.result) << c.name;
  }
  // Only a path is computed; the folder is not created.
  EXPECT_FALSE(fs::exists(home.recordings()));
}

TEST(RecordingOutputPath, RefusesEveryNameThatIsNotOnePlainComponent) {
  PrivateHome home;
  // Refused names: empty and dot names, any "..", either separator, a drive letter with a colon,
  // and C0, DEL and C1 control characters. The NUL case is built with its length, 5, so the string
  // is not cut at the NUL.
  const std::string names[] = {
      "",
      "..",
      "a..b",
      "../x",
      "a/b",
      "a\\b",
      "/abs",
      "/",
      "\\",
      "\\\\srv\\share",
      "//srv/share",
      ".",
      "./x",
      "C:",
      "z:",
      "C:\\x",
      "C:/x",
      "line\nfeed",
      "tab\tname",
      std::string("nul\0x", 5),
      "del\x7f",
      "esc\x1b",
      "cr\r",
      // C1 control characters, U+0080 and U+009F.
      "c1\u0080",
      "\u009fc1",
      // A drive designation followed by a name: a component of its own.
      "C:name",
      "z:x.webm",
  };
  for (const auto& name : names) {
    auto path = recording_output_path(name, "webm");
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error().message(), "Unsafe recording filename: " + name);
  }
}

TEST(RecordingsFolder, ComesFromTheDownloadFolderOrTheHomeFolder) {
  PrivateHome home;
  ResetFolders reset;
  // XDG_DOWNLOAD_DIR wins over $HOME/Downloads.
  testing::write_file(home.home() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  // QuorvellaAI/Recordings is appended to whichever download folder is chosen.
  EXPECT_EQ(*video_recordings_dir(), home.home() / "Dl/QuorvellaAI/Recordings");
  fs::remove(home.home() / ".config/user-dirs.dirs");
  EXPECT_EQ(*video_recordings_dir(), home.recordings());

  auto folders = std::make_unique<FixedFolders>();
  auto* f = folders.get();
  platform::set_known_folders(std::move(folders));
  // With no download folder known, the profile's Downloads is used.
  f->prof = home.home();
  EXPECT_EQ(*video_recordings_dir(), home.home() / "Downloads/QuorvellaAI/Recordings");
  f->prof.reset();
  // Without a profile, the lookup, the creating variant and the output path all fail with the same
  // message.
  EXPECT_EQ(video_recordings_dir().error().message(), "Could not find home directory");
  EXPECT_EQ(ensure_video_recordings_dir().error().message(), "Could not find home directory");
  EXPECT_EQ(recording_output_path("x", "mp4").error().message(), "Could not find home directory");
  // The audio folder falls back to Documents, then to ./recordings.
  f->docs = home.home() / "Docs";
  EXPECT_EQ(default_recordings_dir(), home.home() / "Docs/QuorvellaAI/Recordings");
  f->docs.reset();
  // With no Documents folder, the relative ./recordings is returned as a plain path rather than an
  // error.
  EXPECT_EQ(default_recordings_dir(), fs::path("./recordings"));
}

TEST(RecordingsFolder, EnsureCreatesOnceAndAcceptsAnythingStandingThere) {
  PrivateHome home;
  ::testing::internal::CaptureStdout();
  // Stdout is captured across both calls, so the test can check that the creation message is
  // printed once, by the first call only.
  auto dir = ensure_video_recordings_dir();
  auto again = ensure_video_recordings_dir();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(dir && again);
  EXPECT_TRUE(fs::is_directory(home.recordings()));
  EXPECT_EQ(out, "Created recordings directory: " + home.recordings().string() + "\n");

  // A plain file where the folder should be counts as existing.
  PrivateHome other;
  // A plain file at the folder's path is accepted without being replaced.
  testing::write_file(other.recordings(), "not a folder");
  EXPECT_TRUE(ensure_video_recordings_dir());

  // A folder that cannot be created carries the system's text.
  PrivateHome blocked;
  // Downloads is a plain file, so creating folders below it fails, and the error carries the
  // system text with os error 20.
  testing::write_file(blocked.home() / "Downloads", "a file");
  EXPECT_EQ(ensure_video_recordings_dir().error().message(),
            "Failed to create recordings directory: Not a directory (os error 20)");
}

TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  };
  // Containment is judged by whole components. A root contains itself, and a shared text prefix
  // such as Recordings2 or Record is not containment.
  const Case cases[] = {
      {"/h/Recordings", "/h/Recordings", true},
      {"/h/Recordings/a.webm", "/h/Recordings", true},
      {"/h/Recordings/sub/a.webm", "/h/Recordings", true},
      {"/h/Recordings2/a.webm", "/h/Recordings", false},
      {"/h/Record", "/h/Recordings", false},
      {"/h", "/h/Recordings", false},
      {"/other/Recordings/a", "/h/Recordings", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_within(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(ValidateRecordingInput, AcceptsOnlyExistingFilesInsideTheRoots) {
  PrivateHome home;
  fs::create_directories(home.recordings() / "sub");
  testing::write_file(home.recordings() / "a.webm", "x");
  testing::write_file(home.recordings() / "sub/b.webm", "x");
  testing::write_file(home.home() / "Downloads/QuorvellaAI/Recordings2/c.webm", "x");
  testing::write_file(home.root() / "outside.webm", "x");
  // A link inside the root that points out is refused, and a link outside that points in is
  // accepted, so inputs are judged by their resolved target.
  fs::create_symlink(home.root() / "outside.webm", home.recordings() / "link-out.webm");
  fs::create_symlink(home.recordings() / "a.webm", home.root() / "link-in.webm");

  const std::string rec = home.recordings().string();
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    fs::path canonical;
  };
  // A folder, a sibling such as Recordings2 and a file outside are each "not allowed"; a missing
  // file and the empty text are "not found".
  const Case cases[] = {
      {rec + "/a.webm", "", home.recordings() / "a.webm"},
      {rec + "/sub/../a.webm", "", home.recordings() / "a.webm"},
      {rec + "/sub/b.webm", "", home.recordings() / "sub/b.webm"},
      {(home.root() / "link-in.webm").string(), "", home.recordings() / "a.webm"},
      {rec + "/sub", "Recording input is not an allowed file: " + rec + "/sub", {}},
      {rec + "/link-out.webm",
       "Recording input is not an allowed file: " + rec + "/link-out.webm",
       {}},
      {(home.root() / "outside.webm").string(),
       "Recording input is not an allowed file: " + (home.root() / "outside.webm").string(),
       {}},
      {(home.home() / "Downloads/QuorvellaAI/Recordings2/c.webm").string(),
       "Recording input is not an allowed file: " +
           (home.home() / "Downloads/QuorvellaAI/Recordings2/c.webm").string(),
       {}},
      {rec + "/missing.webm", "Recording input not found: " + rec + "/missing.webm", {}},
      {"", "Recording input not found: ", {}},
  };
  for (const auto& c : cases) {
    auto r = validate_recording_input(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      // Accepted inputs come back canonical, with ".." and links resolved.
      EXPECT_EQ(*r, fs::canonical(c.canonical)) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The first bad entry in order is reported, so the missing file is named rather than the folder
  // after it; an accepted list keeps its order.
  auto list = validate_recording_inputs({rec + "/a.webm", rec + "/nope", rec + "/sub"});
  EXPECT_EQ(list.error().message(), "Recording input not found: " + rec + "/nope");
  auto both = validate_recording_inputs({rec + "/sub/b.webm", rec + "/a.webm"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->at(0).filename(), "b.webm");
  EXPECT_EQ(both->at(1).filename(), "a.webm");
}

TEST(ValidateRecordingOutputPath, NeedsAnExistingFolderInsideTheRoots) {
  PrivateHome home;
  fs::create_directories(home.recordings());
  fs::create_directories(home.root() / "elsewhere");
  const std::string rec = home.recordings().string();
  const std::string out = (home.root() / "elsewhere").string();
  struct Case {
    std::string text;
    std::string error;
  };
  // A path needs an existing parent inside the roots and no ".." anywhere; a bare relative name
  // and "/" have no usable parent.
  const Case cases[] = {
      {rec + "/take.wav", ""},
      // A trailing separator names no component: the parent is QuorvellaAI.
      {rec + "/", "Recording output is outside the recordings dir: " + rec + "/"},
      {rec + "/a..b.wav", "Unsafe recording output path: " + rec + "/a..b.wav"},
      {"take.wav", "Recording output path has no usable parent: take.wav"},
      {"/", "Recording output path has no usable parent: /"},
      {rec + "/missing/take.wav",
       "Recording output directory not found: " + rec + "/missing/take.wav"},
      {out + "/take.wav", "Recording output is outside the recordings dir: " + out + "/take.wav"},
      {"/take.wav", "Recording output is outside the recordings dir: /take.wav"},
  };
  for (const auto& c : cases) {
    auto r = validate_recording_output_path(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      // An accepted output is returned as the text given, not canonicalized.
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(RecordingsRoots, TheAudioFolderCountsOnlyWhenItExists) {
  PrivateHome home;
  ResetFolders reset;
  // The working folder is switched to a temporary one, so the relative ./recordings audio folder
  // is under the test's control.
  testing::TempDir cwd;
  fs::path saved = fs::current_path();
  fs::current_path(cwd.path());
  auto folders = std::make_unique<FixedFolders>();
  auto* f = folders.get();
  f->prof = home.home();  // video folder: home/Downloads/...; audio folder: ./recordings
  platform::set_known_folders(std::move(folders));

  testing::write_file(cwd / "loose.wav", "x");
  // A file in the working folder is inside no root while ./recordings does not exist.
  EXPECT_FALSE(is_in_recordings_dir(fs::canonical(cwd / "loose.wav")));
  // The check creates the missing video folder even when its answer is no.
  EXPECT_TRUE(fs::is_directory(home.recordings()));

  // Writing this file creates ./recordings, which then counts as a root; the relative input is
  // resolved against the working folder.
  testing::write_file(cwd / "recordings/take.wav", "x");
  auto accepted = validate_recording_input("recordings/take.wav");
  // The working folder is restored before the ASSERT, so a failure cannot leave it changed.
  fs::current_path(saved);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(*accepted, fs::canonical(cwd / "recordings/take.wav"));
}

}  // namespace
}  // namespace qxr::recordings
