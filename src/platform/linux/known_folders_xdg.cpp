// Known folders from the XDG base-directory and user-dirs conventions.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/known_folders.h"

namespace qxr::platform {
namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one both count as absent.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// HOME wins when it is set and non-empty; otherwise the home folder comes from the password
// database entry for the effective user, or there is none.
std::optional<fs::path> home() {
  if (auto h = env("HOME")) return fs::path(*h);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

fs::path config_home(const fs::path& home_dir) {
  // A relative XDG_CONFIG_HOME is ignored, as is an empty one.
  if (auto c = env("XDG_CONFIG_HOME"); c && fs::path(*c).is_absolute()) return *c;
  return home_dir / ".config";
}

// The folder that user-dirs.dirs names for `key` (for example
// XDG_DOWNLOAD_DIR): "$HOME/sub" or an absolute path, in double quotes.
std::optional<fs::path> user_dir(const fs::path& home_dir, std::string_view key) {
  // A missing file reads as empty and gives no folder; when the key appears on several lines, the
  // last usable one wins.
  std::ifstream in(config_home(home_dir) / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    l.remove_prefix(key.size() + 1);
    // Only a double-quoted value is taken; any text after the closing quote is ignored.
    if (l.size() < 2 || l.front() != '"') continue;
    auto close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string value(l.substr(1, close - 1));
    while (value.size() > 1 && value.back() == '/') value.pop_back();  // "$HOME/Downloads/"
    // Example: "$HOME/Downloads/" loses its slash, rest is "/Downloads" and the result is
    // home/Downloads; a bare "$HOME" gives home itself, and "$HOMEX" is skipped.
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      found = rest.size() <= 1 ? home_dir : home_dir / rest.substr(1);
    } else if (value.starts_with("/")) {
      found = fs::path(value);
    }
  }
  return found;
}

class XdgKnownFolders final : public KnownFolders {
 public:
  std::optional<fs::path> downloads() override { return named("XDG_DOWNLOAD_DIR", "Downloads"); }
  std::optional<fs::path> documents() override { return named("XDG_DOCUMENTS_DIR", "Documents"); }
  std::optional<fs::path> profile() override { return home(); }
  std::optional<fs::path> roaming_app_data() override {
    if (auto d = env("XDG_DATA_HOME"); d && fs::path(*d).is_absolute()) return fs::path(*d);
    auto h = home();
    if (!h) return std::nullopt;
    return *h / ".local" / "share";
  }
  // TMPDIR is used as it stands, without the absolute-path check that the XDG variables get.
  fs::path temp() override {
    if (auto t = env("TMPDIR")) return fs::path(*t);
    return fs::path("/tmp");
  }

 private:
  // Falls back to home/fallback when user-dirs.dirs has no usable entry, and gives nothing only
  // when home is unknown.
  std::optional<fs::path> named(std::string_view key, const char* fallback) {
    auto h = home();
    if (!h) return std::nullopt;
    if (auto d = user_dir(*h, key)) return d;
    return *h / fallback;
  }
};

}  // namespace

std::unique_ptr<KnownFolders> make_system_known_folders() {
  return std::make_unique<XdgKnownFolders>();
}

}  // namespace qxr::platform
