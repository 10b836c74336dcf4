// Small file writes shared by the video commands, and the lock that tells a
// raw capture being written from one that was left behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace qxr::video {

// Writes all `size` bytes to `fd`, repeating interrupted writes. The
// system's error text on failure ("failed to write whole buffer" when a
// write accepts no bytes); the bytes before the failure stay written.
std::optional<std::string> write_all(int fd, const void* data, std::size_t size);

// Opens `path` for writing without waiting (a FIFO at the name must not
// hold the caller up) and without following a link, with `flags` added
// (O_CREAT, O_APPEND). Refuses anything but a regular file of one link with
// "Output path is not a regular file: {}"; other failures are
// `failure_prefix` followed by the system's text.
Result<int> open_recording_for_write(const std::filesystem::path& path, int flags,
                                     const std::string& failure_prefix);

// The content of the file at `path`, opened without following a link or
// waiting on a FIFO: none when nothing can be opened there, empty for
// anything but a regular file.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Flushes the file at `path` to the disk, then its folder, so that both its
// bytes and the name that a rename or its creation gave it survive a power
// cut: a writer does it before the first of its sources is removed. The
// system's text on failure.
std::optional<std::string> sync_to_disk(const std::filesystem::path& path);

// The recording sink holds an exclusive flock(2) on its open raw file for as
// long as its writer may append, so any process can tell that the file is
// being recorded. The lock belongs to the open file: it ends when the writer
// closes the file, or when its process ends however it ends.
//
// Takes the exclusive lock on `fd` without waiting; false when another open
// of the file holds a lock on it.
bool try_lock_recording(int fd);

// A shared lock on an existing file, held for the life of the object: while
// it is held no recording can start on the file.
class SharedFileLock {
 public:
  enum class Outcome { Held, Recording, Unopened };
  explicit SharedFileLock(const std::filesystem::path& path);
  ~SharedFileLock();
  SharedFileLock(SharedFileLock&& other) noexcept;
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;
  SharedFileLock& operator=(SharedFileLock&&) = delete;

  // Recording: a recording, in this process or another, holds the file.
  // Unopened: the file could not be opened (gone, a link, no access).
  Outcome outcome() const { return outcome_; }

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::Unopened;
};

// Whether a recording, in this process or another, holds `path` now.
bool is_being_recorded(const std::filesystem::path& path);

}  // namespace qxr::video
