/*
 * Implements the video commands' raw-file helpers over POSIX calls, opening paths with O_NOFOLLOW
 * (except the folder sync) and O_NONBLOCK so that a link or FIFO at the name is neither followed
 * nor waited on. The recording lock rests on flock(2): the writer takes LOCK_EX on its own
 * descriptor, and SharedFileLock probes with LOCK_SH, where EWOULDBLOCK shows that an exclusive
 * holder is present.
 */
#include "video/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/process.h"
#include "core/text.h"

namespace qxr::video {

std::optional<std::string> write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return text::os_error_text(errno);
    // Without this a write that accepts no bytes would loop forever.
    if (n == 0) return std::string("failed to write whole buffer");
    // A partial write moves on: 3 of 10 bytes accepted leaves 7 for the next turn.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // A failed fstat or a non-regular file leaves `text` empty, so only a failed open gives none.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text = process::read_all(fd);
  ::close(fd);
  return text;
}

Result<int> open_recording_for_write(const std::filesystem::path& path, int flags,
                                     const std::string& failure_prefix) {
  const auto not_regular = [&] {
    return Err(fmt::format("Output path is not a regular file: {}", text::path_text(path)));
  };
  // The 0644 mode matters only when `flags` carries O_CREAT.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags, 0644);
  // ENXIO: a FIFO that nobody reads.
  if (fd < 0 && errno == ENXIO) return not_regular();
  if (fd < 0) return Err(failure_prefix + text::os_error_text(errno));
  struct stat st {};
  // A file with other hard links would change there too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return not_regular();
  }
  return fd;
}

namespace {

std::optional<std::string> sync_opened(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return text::os_error_text(errno);
  std::optional<std::string> failed;
  if (::fsync(fd) != 0) failed = text::os_error_text(errno);
  ::close(fd);
  return failed;
}

}  // namespace

std::optional<std::string> sync_to_disk(const std::filesystem::path& path) {
  if (auto failed = sync_opened(path, O_NOFOLLOW)) return failed;
  const auto folder = path.parent_path();
  // A bare file name has an empty parent, so "." syncs the working directory that holds it.
  return sync_opened(folder.empty() ? "." : folder, O_DIRECTORY);
}

namespace {

// flock without waiting, repeated when a signal interrupts it; errno is
// EWOULDBLOCK when another holder is in the way.
bool flock_now(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool try_lock_recording(int fd) {
  return flock_now(fd, LOCK_EX);
}

SharedFileLock::SharedFileLock(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO at the name must not hold the caller up.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd_ < 0) return;
  if (flock_now(fd_, LOCK_SH)) {
    outcome_ = Outcome::Held;
    return;
  }
  // Only EWOULDBLOCK means an exclusive holder; any other failure counts as Unopened.
  outcome_ = errno == EWOULDBLOCK ? Outcome::Recording : Outcome::Unopened;
  ::close(fd_);
  fd_ = -1;
}

SharedFileLock::SharedFileLock(SharedFileLock&& other) noexcept
    : fd_(other.fd_), outcome_(other.outcome_) {
  // The moved-from object gives up the descriptor, so only one destructor closes it.
  other.fd_ = -1;
}

SharedFileLock::~SharedFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_being_recorded(const std::filesystem::path& path) {
  // The temporary lock is released at the end of this expression, so the answer may change right
  // after.
  return SharedFileLock(path).outcome() == SharedFileLock::Outcome::Recording;
}

}  // namespace qxr::video
