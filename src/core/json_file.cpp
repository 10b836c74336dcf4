/*
 * Keeps local JSON files whole across crashes and concurrent writers: a flock guard on a sibling
 * ".lock" file, reads that tell a missing file from a failed read, moving an unparsable file
 * aside, and replace-by-rename. replace_atomically first sweeps stale temporaries, then writes a
 * uniquely named temporary file in the target's folder, fsyncs it, renames it over the target and
 * fsyncs the folder so the rename itself is durable.
 */
#include "core/json_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/text.h"

namespace fs = std::filesystem;

namespace qxr::json_file {

namespace {

// Writes every byte of `text` to `fd`.
int write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero makes no progress, so it is reported as EIO instead of looping
    // forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

void sync_folder(const fs::path& dir) {
  // An empty parent path means the current folder; a folder that cannot be opened is not synced,
  // and no error is reported.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

FileLock::FileLock(const fs::path& guarded) {
  fs::path lock_path = guarded;
  lock_path += ".lock";
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  // Only EINTR is retried; any other error closes the descriptor, so locked() answers false.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

Result<std::optional<std::string>> read_existing(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Err(text::os_error_text(errno));
  }
  struct stat meta {};
  // Opening a folder read-only succeeds on Linux, so without this check the read below would fail
  // with EISDIR and report an error instead of no file.
  if (::fstat(fd, &meta) == 0 && S_ISDIR(meta.st_mode)) {
    ::close(fd);
    return std::optional<std::string>();  // a folder is no file to keep aside
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err(text::os_error_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

std::optional<std::string> read_whole(const fs::path& path) {
  auto text = read_existing(path);
  // An error and a missing file both become none, so callers cannot tell them apart here.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

Result<fs::path> keep_aside_unreadable(const fs::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.string() + ".unreadable-" + stamp;
  for (int n = 0;; ++n) {
    std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE checks and renames in one step; EEXIST moves on to the next numbered name,
    // any other error ends the loop.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return fs::path(target);
    if (errno != EEXIST) return Err(text::os_error_text(errno));
  }
}

namespace {

constexpr std::string_view kTmpSuffix = ".json.tmp";
constexpr auto kStaleTmpAge = std::chrono::minutes(1);

// The writer of a temporary file "STEM.PID.XXXXXX.json.tmp", or 0 when the
// name carries none (an older form).
pid_t tmp_writer(std::string_view name, std::string_view stem) {
  // For stem "a" and name "a.123.Xy9abc.json.tmp", the slice between the stem's dot and the suffix
  // is "123.Xy9abc", giving pid 123; callers ensure the name is longer than stem plus suffix.
  std::string_view middle =
      name.substr(stem.size() + 1, name.size() - stem.size() - 1 - kTmpSuffix.size());
  auto dot = middle.find('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  pid_t pid = 0;
  for (char c : middle.substr(0, dot)) {
    // The cap keeps pid from overflowing: once it exceeds 100000000, another digit returns 0, as
    // if no writer were named.
    if (c < '0' || c > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Removes the temporary files of `path` that a writer left behind: older
// than a minute and written by a process that no longer runs.
void remove_stale_temporaries(const fs::path& path) {
  const std::string stem = path.stem().string();
  std::error_code ec;
  fs::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(stem + ".") || !name.ends_with(kTmpSuffix) ||
        name.size() < stem.size() + kTmpSuffix.size())
      continue;
    std::error_code stat_ec;
    auto written = fs::last_write_time(entry.path(), stat_ec);
    if (stat_ec || now - written < kStaleTmpAge) continue;
    pid_t writer = name.size() > stem.size() + kTmpSuffix.size() ? tmp_writer(name, stem) : 0;
    // Signal 0 only probes; EPERM means the process exists under another user, so only ESRCH
    // counts as gone.
    if (writer > 0 && (::kill(writer, 0) == 0 || errno != ESRCH)) continue;  // still running
    fs::remove(entry.path(), stat_ec);
  }
}

}  // namespace

Status replace_atomically(const fs::path& path, std::string_view text) {
  remove_stale_temporaries(path);
  // "NAME.PID.XXXXXX.json.tmp": unique, created exclusively, still "json.tmp".
  fs::path tmp = path.parent_path() /
                 (path.stem().string() + "." + std::to_string(::getpid()) + ".XXXXXX.json.tmp");
  std::string tmpl = tmp.string();
  // Tells mkostemps that the last 9 characters follow the XXXXXX it replaces.
  constexpr int kSuffix = sizeof(".json.tmp") - 1;
  int fd = ::mkostemps(tmpl.data(), kSuffix, O_CLOEXEC);
  if (fd < 0) return Err("temp write failed: " + text::os_error_text(errno));
  ::fchmod(fd, 0644);
  int e = write_all(fd, text);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  // close can report a deferred write error, so its failure counts when nothing failed before.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(tmpl.c_str());
    return Err("temp write failed: " + text::os_error_text(e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(tmpl.c_str());
    return Err("rename failed: " + text::os_error_text(e));
  }
  sync_folder(path.parent_path());
  return {};
}

}  // namespace qxr::json_file
