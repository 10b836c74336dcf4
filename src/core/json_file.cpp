#include "core/json_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

void sync_folder(const fs::path& dir) {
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

std::optional<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Status replace_atomically(const fs::path& path, std::string_view text) {
  // "NAME.XXXXXX.json.tmp": unique, created exclusively, still "json.tmp".
  fs::path tmp = path.parent_path() / (path.stem().string() + ".XXXXXX.json.tmp");
  std::string tmpl = tmp.string();
  constexpr int kSuffix = sizeof(".json.tmp") - 1;
  int fd = ::mkostemps(tmpl.data(), kSuffix, O_CLOEXEC);
  if (fd < 0) return Err("temp write failed: " + text::os_error_text(errno));
  ::fchmod(fd, 0644);
  int e = write_all(fd, text);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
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
