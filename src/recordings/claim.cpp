#include "recordings/claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "recordings/file_names.h"
#include "recordings/paths.h"

namespace qxr::recordings {

namespace fs = std::filesystem;

fs::path claim_lock_path(const fs::path& output) {
  return output.parent_path() / bounded_file_name("." + output.filename().string(), ".claim");
}

OutputClaim::OutputClaim(const fs::path& output)
    : output_(output), lock_path_(claim_lock_path(output)) {
  for (;;) {
    int fd =
        ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      if (errno == EINTR) continue;
      failure_ = text::os_error_text(errno);
      return;
    }
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) {
        outcome_ = Outcome::Busy;
      } else {
        failure_ = text::os_error_text(error);
      }
      return;
    }
    // A holder that released the name removed the lock file after this open
    // found it: the lock is then on a file no longer at the path, and the
    // claim starts again on the file that is there now.
    if (still_at_path(fd, lock_path_)) {
      fd_ = fd;
      outcome_ = Outcome::Held;
      return;
    }
    ::close(fd);
  }
}

OutputClaim::~OutputClaim() {
  release();
}

OutputClaim::OutputClaim(OutputClaim&& other) noexcept
    : output_(std::move(other.output_)),
      lock_path_(std::move(other.lock_path_)),
      fd_(other.fd_),
      outcome_(other.outcome_),
      failure_(std::move(other.failure_)) {
  other.fd_ = -1;
  other.outcome_ = Outcome::Failed;
}

OutputClaim& OutputClaim::operator=(OutputClaim&& other) noexcept {
  if (this != &other) {
    release();
    output_ = std::move(other.output_);
    lock_path_ = std::move(other.lock_path_);
    fd_ = other.fd_;
    outcome_ = other.outcome_;
    failure_ = std::move(other.failure_);
    other.fd_ = -1;
    other.outcome_ = Outcome::Failed;
  }
  return *this;
}

void OutputClaim::release() {
  if (fd_ < 0) return;
  // Removed while still locked, so no other writer holds a lock on a file
  // that this removal takes from the path.
  ::unlink(lock_path_.c_str());
  ::close(fd_);
  fd_ = -1;
  outcome_ = Outcome::Failed;
}

void remove_unheld_claims(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path lock = it->path();
    const std::string name = lock.filename().string();
    if (!name.starts_with(".") || !name.ends_with(".claim")) continue;
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        still_at_path(fd, lock))
      ::unlink(lock.c_str());  // while locked, as a release removes it
    ::close(fd);
  }
}

Result<OutputClaim> claim_output(const fs::path& output) {
  OutputClaim claim(output);
  switch (claim.outcome()) {
    case OutputClaim::Outcome::Held:
      return claim;
    case OutputClaim::Outcome::Busy:
      return Err(
          fmt::format("Output path is being written by another task: {}", text::path_text(output)));
    case OutputClaim::Outcome::Failed:
      break;
  }
  return Err(
      fmt::format("Failed to claim output path {}: {}", text::path_text(output), claim.failure()));
}

}  // namespace qxr::recordings
