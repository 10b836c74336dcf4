/*
 * Checks the system known-folders implementation against a temporary home: the user-dirs.dirs file
 * under the config home, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR, the password database when
 * HOME is missing, and swapping the process-wide instance. ScopedEnv sets or unsets variables
 * until the end of its scope. In the first two tests one folders object is made, and then the file
 * is rewritten or the environment changed. It still gives the new answers, so the implementation
 * reads both again on each call.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace qxr {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// Creates any missing parent folders and truncates earlier content; the temporary stream flushes
// and closes at the end of the statement.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(KnownFolders, UserDirsFileAndFallbacks) {
  testing::TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path config = tmp / "config";
  struct Case {
    std::string name;
    std::optional<std::string> user_dirs;  // content of user-dirs.dirs, or no file
    fs::path downloads;
    fs::path documents;
  };
  // An entry counts only when its key matches exactly and its double-quoted value is absolute or
  // is $HOME followed by a slash or nothing; otherwise the folder keeps its fallback under HOME.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, home / "Downloads", home / "Documents"},
      {"home-relative entries",
       "# "
       "comment\nXDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       home / "Herunterladen", home / "Dokumente"},
      {"absolute entry, indented; the other falls back", "  XDG_DOWNLOAD_DIR=\"/srv/dl\"\n",
       "/srv/dl", home / "Documents"},
      {"the last assignment wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n",
       home / "b", home / "Documents"},
      {"trailing slashes are dropped",
       "XDG_DOWNLOAD_DIR=\"$HOME/dl//\"\nXDG_DOCUMENTS_DIR=\"/srv/docs/\"\n", home / "dl",
       "/srv/docs"},
      {"$HOME/ names the home folder", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home, home / "Documents"},
      {"$HOME alone names the home folder", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", home,
       home / "Documents"},
      {"relative, unquoted and $HOMEx entries are ignored",
       "XDG_DOWNLOAD_DIR=\"rel/dl\"\nXDG_DOCUMENTS_DIR=$HOME/Docs\nXDG_DOWNLOAD_DIR=\"$HOMEx\"\n",
       home / "Downloads", home / "Documents"},
      {"a longer key is not the key", "XDG_DOWNLOAD_DIRS=\"/x\"\nXXDG_DOCUMENTS_DIR=\"/y\"\n",
       home / "Downloads", home / "Documents"},
  };
  ScopedEnv env({{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}});
  auto folders = platform::make_system_known_folders();
  for (const auto& c : cases) {
    // Removing first keeps the file of an earlier case out of a case that has none; a missing file
    // is not an error here.
    fs::remove(config / "user-dirs.dirs");
    if (c.user_dirs) write(config / "user-dirs.dirs", *c.user_dirs);
    EXPECT_EQ(folders->downloads(), c.downloads) << c.name;
    EXPECT_EQ(folders->documents(), c.documents) << c.name;
  }
}

TEST(KnownFolders, ConfigHomeDataHomeAndTemp) {
  testing::TempDir tmp;
  const fs::path home = tmp / "home";
  // The file sits under HOME/.config, the default config home, so both blocks reading it show that
  // a relative or unset XDG_CONFIG_HOME falls back there.
  write(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/FromDefault\"\n");
  auto folders = platform::make_system_known_folders();
  {
    // A relative XDG_CONFIG_HOME or XDG_DATA_HOME is ignored.
    ScopedEnv env({{"HOME", home.string()},
                   {"XDG_CONFIG_HOME", "relative/config"},
                   {"XDG_DATA_HOME", "relative/data"},
                   {"TMPDIR", std::nullopt}});
    EXPECT_EQ(folders->downloads(), home / "FromDefault");
    EXPECT_EQ(folders->roaming_app_data(), home / ".local" / "share");
    EXPECT_EQ(folders->profile(), home);
    // With TMPDIR unset the temp folder is /tmp.
    EXPECT_EQ(folders->temp(), fs::path("/tmp"));
  }
  {
    ScopedEnv env({{"HOME", home.string()},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"XDG_DATA_HOME", (tmp / "data").string()},
                   {"TMPDIR", (tmp / "t").string()}});
    EXPECT_EQ(folders->downloads(), home / "FromDefault");
    EXPECT_EQ(folders->roaming_app_data(), tmp / "data");
    EXPECT_EQ(folders->temp(), tmp / "t");
  }
}

TEST(KnownFolders, WithoutHomeThePasswordDatabaseNamesIt) {
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const fs::path db_home = pw->pw_dir;
  // An unset HOME and an empty HOME both count as no home.
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An absolute but missing config home means no user-dirs file is read, so the real user's
    // settings cannot change the expected fallbacks.
    ScopedEnv env(
        {{"HOME", home}, {"XDG_CONFIG_HOME", "/nonexistent-qxr"}, {"XDG_DATA_HOME", std::nullopt}});
    auto folders = platform::make_system_known_folders();
    EXPECT_EQ(folders->profile(), db_home);
    EXPECT_EQ(folders->downloads(), db_home / "Downloads");
    EXPECT_EQ(folders->documents(), db_home / "Documents");
    EXPECT_EQ(folders->roaming_app_data(), db_home / ".local" / "share");
  }
}

TEST(KnownFolders, ReplaceableForTests) {
  struct Fixed final : platform::KnownFolders {
    std::optional<fs::path> downloads() override { return std::nullopt; }
    std::optional<fs::path> documents() override { return std::nullopt; }
    std::optional<fs::path> profile() override { return std::nullopt; }
    std::optional<fs::path> roaming_app_data() override { return std::nullopt; }
    fs::path temp() override { return "/fixed"; }
  };
  // The installed object is what known_folders() returns until set_known_folders(nullptr) restores
  // the system one, which then follows TMPDIR again.
  platform::set_known_folders(std::make_unique<Fixed>());
  EXPECT_EQ(platform::known_folders().temp(), fs::path("/fixed"));
  EXPECT_EQ(platform::known_folders().downloads(), std::nullopt);
  platform::set_known_folders(nullptr);
  ScopedEnv env({{"TMPDIR", std::optional<std::string>("/elsewhere")}});
  EXPECT_EQ(platform::known_folders().temp(), fs::path("/elsewhere"));
}

}  // namespace
}  // namespace qxr
