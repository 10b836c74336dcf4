// Where the file-system commands may act: path patterns such as
// "$DOWNLOAD/**", judged against a path after every symbolic link on it
// is resolved, and opening that resolved path without following links.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/grant.h"

namespace qxr::shell {
struct AppContext;
}

namespace qxr::shell::plugins {

// The path with "." and ".." and every symbolic link resolved, for a path
// whose tail may not exist yet. A ".." inside the missing tail goes back
// over a missing name; a link that leads nowhere fails.
Result<std::filesystem::path> resolve_path(const std::filesystem::path& absolute);

class PathScope {
 public:
  // The allow and deny patterns of the lists, with their leading folder
  // variable read as that folder. A value is a pattern text or an object
  // whose key `path` holds one. With `literal_leading_dot`, "*" and "**"
  // never match a name that begins with ".".
  PathScope(const std::vector<const ScopeLists*>& lists, bool literal_leading_dot,
            const AppContext& context);

  // Whether the resolved path lies inside an allow pattern and no deny
  // pattern.
  bool allows(const std::filesystem::path& resolved) const;

 private:
  struct Pattern {
    std::vector<std::string> literal;  // the folder's own components
    std::vector<std::string> glob;     // the components after it
  };
  static std::vector<Pattern> compile(const std::vector<Json>& values, const AppContext& context);
  bool matches(const Pattern& p, const std::vector<std::string>& path) const;
  bool glob_from(const std::vector<std::string>& glob, std::size_t g,
                 const std::vector<std::string>& path, std::size_t i) const;

  std::vector<Pattern> allow_, deny_;
  bool literal_dot_;
};

// Opens a resolved path refusing any symbolic link on the way (a link
// planted after the path was judged): the whole path where the system can
// say so, else at least the last name. Returns the descriptor.
Result<int> open_no_follow(const std::filesystem::path& resolved, int flags, unsigned mode);
// mkdir of the last name of a resolved path, its parent opened as above.
Status mkdir_no_follow(const std::filesystem::path& resolved, unsigned mode);

// The resolved form of an absolute path when the file-system scope of the
// grant allows it (its global scope plus `command_scopes`), with the fs
// plug-in's leading-dot setting; else "path not allowed by the file-system
// scope: PATH".
Result<std::filesystem::path> judge_fs_path(const std::filesystem::path& path,
                                            std::vector<const ScopeLists*> command_scopes,
                                            const AppContext& context);

// Everything left to read from `fd`; closes it.
Result<std::string> read_to_end(int fd);

// The system's error text: "MESSAGE (os error N)".
std::string os_error(int error);

}  // namespace qxr::shell::plugins
