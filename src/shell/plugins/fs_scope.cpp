/*
 * Decides whether a file-system command may touch a path, then opens it without following links.
 * resolve_path turns an absolute path into one free of ".", ".." and links, keeping a tail that
 * does not exist yet. PathScope compiles allow and deny patterns from the grant's lists, expanding
 * a leading "$NAME" folder, and judge_path requires both the resolved path and the given text to
 * pass. The open helpers act on the resolved path only, refusing links along it through openat2 or
 * a folder-by-folder walk. open_regular and read_to_end add the regular-file and size checks.
 */
#include "shell/plugins/fs_scope.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shell/app_context.h"
#include "shell/plugins/folders.h"

namespace qxr::shell::plugins {

namespace fs = std::filesystem;

namespace {

// Splits a path into its names, dropping the root and the empty entry a trailing slash yields, so
// "/a/b/" gives {"a","b"}.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == "/") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Rebuilds an absolute path from names; an empty list gives "/".
fs::path join(const std::vector<std::string>& parts) {
  fs::path p = "/";
  for (const auto& c : parts) p /= c;
  return p;
}

}  // namespace

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

Result<fs::path> resolve_path(const fs::path& absolute) {
  if (!absolute.is_absolute()) return Err("path must be absolute: " + absolute.string());
  std::vector<std::string> done;     // resolved, existing
  std::vector<std::string> missing;  // names below `done` that do not exist
  // `done` only ever holds names checked with lstat or taken from realpath, so each link met is
  // resolved against a real prefix.
  for (const auto& c : components(absolute)) {
    if (c == ".") continue;
    // ".." at the root stays at the root. With /a existing and x missing, "/a/x/../b" pops x from
    // `missing` and then looks up "/a/b".
    if (c == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else if (!done.empty()) {
        done.pop_back();
      }
      continue;
    }
    // Once a name is missing nothing below it can exist, so later names are queued without a
    // lookup.
    if (!missing.empty()) {
      missing.push_back(c);
      continue;
    }
    fs::path candidate = join(done) / c;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Any other lookup failure, such as permission denied, ends resolution with the system's
      // message.
      if (errno != ENOENT && errno != ENAMETOOLONG)
        return Err(candidate.string() + ": " + os_error(errno));
      missing.push_back(c);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done.push_back(c);
      continue;
    }
    char buf[PATH_MAX];
    // realpath resolves the link and every link it passes through. Its result replaces `done`
    // whole, because the target may lie anywhere.
    if (::realpath(candidate.c_str(), buf) == nullptr)
      return Err("symbolic link leads nowhere: " + candidate.string());
    done = components(buf);
  }
  // With "link" pointing to "/data" and "new" missing, "/home/u/link/new/f" gives "/data/new/f".
  std::vector<std::string> all = done;
  all.insert(all.end(), missing.begin(), missing.end());
  return join(all);
}

// Null lists are skipped. Patterns from all lists pool into one allow set and one deny set, so a
// deny from any list overrides an allow from any other.
PathScope::PathScope(const std::vector<const ScopeLists*>& lists, bool literal_leading_dot,
                     const AppContext& context)
    : literal_dot_(literal_leading_dot) {
  for (const ScopeLists* l : lists) {
    if (l == nullptr) continue;
    for (auto& p : compile(l->allow, context)) allow_.push_back(std::move(p));
    for (auto& p : compile(l->deny, context)) deny_.push_back(std::move(p));
  }
}

std::vector<PathScope::Pattern> PathScope::compile(const std::vector<Json>& values,
                                                   const AppContext& context) {
  std::vector<Pattern> out;
  // A folder other than home itself that resolves to the home folder is one
  // the user switched off (user-dirs.dirs writes "$HOME/" for a removed
  // one); one that resolves to a folder above home, or to the root, would
  // hand out home and more. Both count as switched off.
  std::vector<std::string> home;
  // If home cannot be found or resolved, `home` stays empty, and home_or_above then catches only a
  // folder that resolves to the root.
  if (auto h = base_directory("HOME", context))
    if (auto r = resolve_path(*h)) home = components(*r);
  // True when the folder's names are a prefix of home's. With home "/home/u", both "/home/u" and
  // "/home" count, while "/home/u/Downloads" does not.
  auto home_or_above = [&](const fs::path& folder) {
    const auto parts = components(folder);
    return parts.size() <= home.size() && std::equal(parts.begin(), parts.end(), home.begin());
  };
  for (const auto& v : values) {
    std::string text;
    if (v.is_string()) text = v.get<std::string>();
    if (v.is_object() && v.contains("path") && v["path"].is_string())
      text = v["path"].get<std::string>();
    // A value that is neither a string nor an object with a string "path", or whose text is empty,
    // adds no pattern.
    if (text.empty()) continue;
    Pattern p;
    std::string rest = text;
    if (text[0] == '$') {
      auto slash = text.find('/');
      const std::string name = text.substr(1, slash == std::string::npos ? slash : slash - 1);
      auto folder = base_directory(name, context);
      if (!folder) continue;  // a folder this system lacks matches nothing
      auto resolved = resolve_path(*folder);
      if (!resolved) continue;
      if (name != "HOME" && home_or_above(*resolved)) continue;  // switched off: lacking too
      // Keeping both spellings of the folder lets allows_given match a path written either way.
      p.literal = components(*resolved);
      p.named = components(folder->lexically_normal());
      rest = slash == std::string::npos ? "" : text.substr(slash + 1);
    } else if (text[0] != '/') {
      continue;
    }
    if (p.named.empty()) p.named = p.literal;
    p.glob = components(fs::path(rest));
    out.push_back(std::move(p));
  }
  return out;
}

bool PathScope::glob_from(const std::vector<std::string>& glob, std::size_t g,
                          const std::vector<std::string>& path, std::size_t i) const {
  // Matches glob names from g against path names from i; it succeeds only when both run out
  // together.
  if (g == glob.size()) return i == path.size();
  // "**" first tries matching zero names, then takes one more path name per step. Glob
  // {"**","*.txt"} against {"a","b.txt"} fails at j=0 and matches at j=1.
  if (glob[g] == "**") {
    // Zero or more names, none of them hidden when dots must be spelled.
    for (std::size_t j = i;; ++j) {
      if (glob_from(glob, g + 1, path, j)) return true;
      if (j == path.size() || (literal_dot_ && path[j].starts_with("."))) return false;
    }
  }
  if (i == path.size()) return false;
  // Every other glob name matches exactly one path name. FNM_PERIOD keeps "*" and "?" from
  // matching a leading dot.
  if (::fnmatch(glob[g].c_str(), path[i].c_str(), literal_dot_ ? FNM_PERIOD : 0) != 0) return false;
  return glob_from(glob, g + 1, path, i + 1);
}

bool PathScope::glob_after(const std::vector<std::string>& literal, const Pattern& p,
                           const std::vector<std::string>& path) const {
  // The path must begin with the folder's names, compared as exact strings, before the glob is
  // matched from that index on.
  if (path.size() < literal.size()) return false;
  for (std::size_t i = 0; i < literal.size(); ++i)
    if (path[i] != literal[i]) return false;
  return glob_from(p.glob, 0, path, literal.size());
}

bool PathScope::matches(const Pattern& p, const std::vector<std::string>& path) const {
  return glob_after(p.literal, p, path);
}

bool PathScope::matches_given(const Pattern& p, const std::vector<std::string>& path) const {
  return glob_after(p.literal, p, path) || glob_after(p.named, p, path);
}

// Deny patterns are checked first, so a path matching both an allow and a deny is refused. With no
// allow patterns nothing is allowed.
bool PathScope::allows(const fs::path& resolved) const {
  const auto path = components(resolved);
  for (const auto& d : deny_)
    if (matches(d, path)) return false;
  for (const auto& a : allow_)
    if (matches(a, path)) return true;
  return false;
}

bool PathScope::allows_given(const fs::path& given) const {
  // Only the text is normalized here; where the path really leads is left to allows.
  const auto path = components(given.lexically_normal());
  for (const auto& d : deny_)
    if (matches_given(d, path)) return false;
  for (const auto& a : allow_)
    if (matches_given(a, path)) return true;
  return false;
}

namespace {

// Where openat2 is not to be had: one folder at a time, none of them
// followed if it is a link.
Result<int> open_walking(const fs::path& resolved, int flags, unsigned mode) {
  // Starts from a handle on "/" and opens each parent with O_NOFOLLOW, closing the previous handle
  // once the next is open.
  const auto parts = components(resolved);
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Err(os_error(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close, which may overwrite it.
    int error = errno;
    ::close(dir);
    if (next < 0) return Err(os_error(error));
    dir = next;
  }
  // An empty name list means "/" itself, opened as "." from the root handle.
  int fd = parts.empty()
               ? ::openat(dir, ".", flags | O_CLOEXEC)
               : ::openat(dir, parts.back().c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  int error = errno;
  ::close(dir);
  if (fd < 0) return Err(os_error(error));
  return fd;
}

}  // namespace

Result<int> open_no_follow(const fs::path& resolved, int flags, unsigned mode) {
  struct open_how how {};
  // RESOLVE_NO_SYMLINKS refuses a link on any name of the path, not only on the last.
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 takes a mode only when a file may be created; otherwise it must be zero.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, resolved.c_str(), &how, sizeof how);
  // ENOSYS or EPERM from openat2 falls back to open_walking, which checks each name with
  // O_NOFOLLOW.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return open_walking(resolved, flags, mode);
  if (fd < 0) return Err(os_error(errno));
  return static_cast<int>(fd);
}

// Reads config.plugins[plugin].requireLiteralLeadingDot; a missing or non-boolean value means
// false.
bool literal_leading_dot(std::string_view plugin, const AppContext& context) {
  const Json& settings = context.config.plugins;
  auto it = settings.find(plugin);
  if (it == settings.end() || !it->is_object()) return false;
  auto dot = it->find("requireLiteralLeadingDot");
  return dot != it->end() && dot->is_boolean() && dot->get<bool>();
}

Result<fs::path> judge_path(const fs::path& path, std::vector<const ScopeLists*> command_scopes,
                            std::string_view plugin, const AppContext& context) {
  const auto& grant = context.permissions.grant;
  // The grant's global "fs" scope is appended to the command's own lists, which is why
  // command_scopes is taken by value.
  if (auto g = grant.global_scopes.find("fs"); g != grant.global_scopes.end())
    command_scopes.push_back(&g->second);
  // A relative path and one that resolve_path rejects both end in the same scope error below.
  auto resolved = path.is_absolute() ? resolve_path(path) : Result<fs::path>(Err(""));
  const PathScope scope(command_scopes, literal_leading_dot(plugin, context), context);
  // A deny on the resolved target catches a link into a denied folder. A deny on the given text
  // catches a denied name that links elsewhere.
  if (!resolved || !scope.allows(*resolved) || !scope.allows_given(path))
    return Err("path not allowed by the file-system scope: " + path.string());
  return *resolved;
}

Result<fs::path> judge_fs_path(const fs::path& path, std::vector<const ScopeLists*> command_scopes,
                               const AppContext& context) {
  return judge_path(path, std::move(command_scopes), "fs", context);
}

namespace {

std::string not_regular(mode_t mode) {
  // Other non-regular kinds get the bare message.
  const char* kind = S_ISDIR(mode)    ? " (a folder)"
                     : S_ISFIFO(mode) ? " (a FIFO)"
                     : S_ISSOCK(mode) ? " (a socket)"
                     : S_ISCHR(mode)  ? " (a character device)"
                     : S_ISBLK(mode)  ? " (a block device)"
                                      : "";
  return std::string("not a regular file") + kind;
}

}  // namespace

Result<int> open_regular(const fs::path& resolved, int flags, unsigned mode) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; it is cleared below once
  // the file proves regular.
  auto fd = open_no_follow(resolved, flags | O_NONBLOCK, mode);
  struct stat st;
  if (!fd) {
    // A FIFO without a reader, a socket, a folder opened for writing.
    if (::lstat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return Err(not_regular(st.st_mode));
    return fd.error();
  }
  if (::fstat(*fd, &st) != 0) {
    int error = errno;
    ::close(*fd);
    return Err(os_error(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(*fd);
    return Err(not_regular(st.st_mode));
  }
  int status = ::fcntl(*fd, F_GETFL);
  // On failure the descriptor is closed so the caller never holds one it did not receive.
  if (status < 0 || ::fcntl(*fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    int error = errno;
    ::close(*fd);
    return Err(os_error(error));
  }
  return *fd;
}

Result<std::string> read_to_end(int fd, std::size_t limit) {
  // too_large also closes fd, as the normal and error paths do, so fd is closed on every return.
  auto too_large = [&] {
    ::close(fd);
    return Err("the file is larger than the " + std::to_string(limit) +
               " bytes that can be read at once");
  };
  struct stat st;
  // fstat refuses a large regular file before any read; the loop still counts bytes for a file
  // that grows or reports no size.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > limit)
    return too_large();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // One byte beyond the limit tells a file that grew past it.
    const std::size_t room = std::min(sizeof buf, limit - out.size() + 1);
    ssize_t n = ::read(fd, buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return Err(os_error(error));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status mkdir_no_follow(const fs::path& resolved, unsigned mode) {
  // Only the parent is opened, without links, and mkdirat creates just the last name within it, so
  // a link planted in the parent chain cannot move the new folder.
  QXR_TRY(int parent, open_no_follow(resolved.parent_path(), O_PATH | O_DIRECTORY, 0));
  int rc = ::mkdirat(parent, resolved.filename().c_str(), mode);
  // errno is saved before close, which may overwrite it.
  int error = errno;
  ::close(parent);
  if (rc != 0) return Err(os_error(error));
  return {};
}

}  // namespace qxr::shell::plugins
