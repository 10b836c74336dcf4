// Where the file-system commands may act: path patterns such as
// "$DOWNLOAD/**", judged against a path as it was given and again after
// every symbolic link on it is resolved, and opening that resolved path
// without following links.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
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
// over a missing name; a link that leads nowhere fails. A name too long for
// the system counts as missing (it cannot exist), so that the command
// acting on it fails with the system's reason.
Result<std::filesystem::path> resolve_path(const std::filesystem::path& absolute);

class PathScope {
 public:
  // The allow and deny patterns of the lists, with their leading folder
  // variable read as that folder. A value is a pattern text or an object
  // whose key `path` holds one. A folder this system lacks, or one other
  // than HOME that resolves to the home folder itself (switched off), to a
  // folder above it or to the root, matches nothing. With `literal_leading_dot`, "*" and "**" never
  // match a name that begins with ".".
  PathScope(const std::vector<const ScopeLists*>& lists, bool literal_leading_dot,
            const AppContext& context);

  // Whether the resolved path lies inside an allow pattern and no deny
  // pattern.
  bool allows(const std::filesystem::path& resolved) const;
  // The same for a path as it was given ("." and ".." applied to its text,
  // no link followed), where a pattern's folder may be spelled as the
  // system names it or as it resolves: a hidden name the page wrote stays
  // out of scope wherever the link it names leads.
  bool allows_given(const std::filesystem::path& given) const;

 private:
  struct Pattern {
    std::vector<std::string> literal;  // the folder's own components, resolved
    std::vector<std::string> named;    // the same folder as the system names it
    std::vector<std::string> glob;     // the components after it
  };
  static std::vector<Pattern> compile(const std::vector<Json>& values, const AppContext& context);
  bool matches(const Pattern& p, const std::vector<std::string>& path) const;
  bool matches_given(const Pattern& p, const std::vector<std::string>& path) const;
  bool glob_after(const std::vector<std::string>& literal, const Pattern& p,
                  const std::vector<std::string>& path) const;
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

// Opens a resolved path as open_no_follow does, without waiting (a FIFO
// never blocks the open), and keeps the descriptor only when it is a
// regular file; anything else fails with "not a regular file (a FIFO)"
// and the like. The descriptor is left in blocking mode.
Result<int> open_regular(const std::filesystem::path& resolved, int flags, unsigned mode);

// The resolved form of an absolute path when the file-system scope of the
// grant allows it (its global scope plus `command_scopes`) both as given
// and resolved, with the fs plug-in's leading-dot setting; else "path not
// allowed by the file-system scope: PATH".
Result<std::filesystem::path> judge_fs_path(const std::filesystem::path& path,
                                            std::vector<const ScopeLists*> command_scopes,
                                            const AppContext& context);
// The same with the leading-dot setting of `plugin` ("fs", "opener").
Result<std::filesystem::path> judge_path(const std::filesystem::path& path,
                                         std::vector<const ScopeLists*> command_scopes,
                                         std::string_view plugin, const AppContext& context);

// The most that one command reads from a file into memory.
inline constexpr std::size_t kMaxFileRead = std::size_t{256} << 20;

// Everything left to read from `fd`, at most `limit` bytes (a longer file
// fails without being read to its end); closes it.
Result<std::string> read_to_end(int fd, std::size_t limit = kMaxFileRead);

// The system's error text: "MESSAGE (os error N)".
std::string os_error(int error);

}  // namespace qxr::shell::plugins
