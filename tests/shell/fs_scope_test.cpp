// Path scopes: patterns with folder variables and the leading-dot rule,
// judged after links are resolved, and opens that refuse links planted
// after the judgement.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/files.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "shell/app_context.h"
#include "shell/plugins/fs_scope.h"

namespace qxr::shell::plugins {
namespace {

namespace fs = std::filesystem;
using qxr::testing::ScopedEnv;
using qxr::testing::TempDir;

TEST(PathScope, MatchesFolderPatternsAndSpellsLeadingDots) {
  TempDir t;
  // Both variables point into the temporary directory, so the expectations below, with $DOWNLOAD
  // at HOME/Downloads, do not depend on the user's own folders.
  ScopedEnv env({{"HOME", t.path().string()}, {"XDG_CONFIG_HOME", (t / "cfg").string()}});
  const fs::path d = t / "Downloads";
  fs::create_directories(d);
  AppContext context;
  context.config.identifier = "com.quorvella.ai";
  // The first list allows and the second denies. Entries may be a plain pattern or an object with
  // a "path" field.
  ScopeLists lists{
      {Json("$DOWNLOAD/**"), Json{{"path", "$DOWNLOAD/.cache/*"}}, Json{{"path", "$HOME/*.txt"}}},
      {Json("$DOWNLOAD/private/**")}};
  struct Row {
    fs::path path;
    bool literal_dot;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {d, true, true},
      {d / "a" / "b" / "c.mp4", true, true},
      {d / ".x", true, false},
      {d / "a" / ".git" / "config", true, false},
      {d / ".x", false, true},
      {d / ".cache" / "one", true, true},           // the pattern spells the dot
      {d / ".cache" / "one" / "two", true, false},  // "*" is one name
      {d / ".cache" / ".hidden", true, false},
      {d / "private" / "k", true, false},  // denied
      {t / "notes.txt", true, true},
      {t / ".notes.txt", true, false},
      {t / "notes.md", true, false},
      {t / "DownloadsX" / "a", true, false},
      {"/etc/passwd", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.string() + (r.literal_dot ? " literal dot" : ""));
    EXPECT_EQ(PathScope({&lists}, r.literal_dot, context).allows(r.path), r.allowed);
  }
}

TEST(ResolvePath, ResolvesLinksBeforeDotDotAndKeepsAMissingTail) {
  TempDir t;
  fs::create_directories(t / "a" / "b");
  fs::create_directories(t / "elsewhere" / "deep");
  fs::create_directory_symlink(t / "elsewhere" / "deep", t / "a" / "jump");
  fs::create_symlink(t / "nowhere", t / "a" / "dangling");
  // The expected results are built from the canonical root, since the temporary directory may
  // itself be reached through a link.
  const fs::path root = fs::canonical(t.path());
  struct Row {
    fs::path in;
    std::string out;  // empty: fails
  };
  // ".." is applied after a link is resolved, so jump/.. leads into elsewhere and not back to a. A
  // tail that does not exist is kept and folded by name. A dangling link and a relative path both
  // fail.
  const std::vector<Row> rows = {
      {t / "a" / "b" / "." / "x", (root / "a" / "b" / "x").string()},
      {t / "a" / "b" / ".." / "x", (root / "a" / "x").string()},
      {t / "a" / "jump" / ".." / "x", (root / "elsewhere" / "x").string()},
      {t / "a" / "new" / "more" / ".." / "x", (root / "a" / "new" / "x").string()},
      {t / "a" / "jump" / "new.txt", (root / "elsewhere" / "deep" / "new.txt").string()},
      {t / "a" / "dangling", ""},
      {"relative/x", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in.string());
    auto got = resolve_path(r.in);
    if (r.out.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->string(), r.out);
    }
  }
}

TEST(OpenNoFollow, RefusesALinkPlantedAfterThePathWasJudged) {
  TempDir t;
  fs::create_directories(t / "in");
  fs::create_directories(t / "out");
  // The path is taken while "sub" does not exist yet, in the same way as a path judged in scope
  // before anything is opened.
  const fs::path judged = fs::canonical(t.path()) / "in" / "sub" / "file.txt";
  // Between the judgement and the open, "sub" becomes a link out, and a
  // file name becomes a link too.
  fs::create_directory_symlink(t / "out", t / "in" / "sub");
  fs::create_symlink(t / "out" / "target", t / "in" / "last");
  for (const fs::path& p : {judged, fs::canonical(t.path()) / "in" / "last"}) {
    SCOPED_TRACE(p.string());
    auto fd = open_no_follow(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_FALSE(fd.ok());
    if (fd.ok()) ::close(*fd);
  }
  // Nothing may have been created through either link.
  EXPECT_FALSE(fs::exists(t / "out" / "file.txt"));
  EXPECT_FALSE(fs::exists(t / "out" / "target"));
  EXPECT_FALSE(mkdir_no_follow(fs::canonical(t.path()) / "in" / "sub" / "made", 0755).ok());
  EXPECT_FALSE(fs::exists(t / "out" / "made"));
  // A plain file in the same folder still opens, so the refusals above come from the links and not
  // from the folder.
  auto ok = open_no_follow(fs::canonical(t.path()) / "in" / "plain.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ::close(*ok);
}

// A read stops at its limit: a longer file by its size, a pipe that goes
// on by what has arrived.
TEST(ReadToEnd, StopsAtItsLimit) {
  TempDir t;
  qxr::testing::write_file(t / "eleven", "eleven byte");
  // An 11-byte file read with a limit of 10 fails with a message naming the limit. With a limit of
  // 11 it returns the whole text.
  for (std::size_t limit : {10u, 11u}) {
    SCOPED_TRACE(limit);
    int fd = ::open((t / "eleven").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto got = read_to_end(fd, limit);
    if (limit == 11) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "eleven byte");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "the file is larger than the 10 bytes that can be read at once");
    }
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "eleven byte", 11), 11);
  // The write end is still open during the read, so no end of file arrives. The read has to stop
  // once more than 10 bytes are there, or this test would hang.
  auto got = read_to_end(pipe_fds[0], 10);
  ::close(pipe_fds[1]);
  EXPECT_FALSE(got.ok()) << "stops without waiting for the end of the pipe";
}

}  // namespace
}  // namespace qxr::shell::plugins
