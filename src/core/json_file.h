// Local JSON files that two processes may change at once: a whole-file
// replace that a crash never leaves half written, and an advisory lock that
// orders every read-modify-write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qxr::json_file {

// Holds an exclusive flock on "NAME.json.lock" beside the file it guards,
// from construction until destruction. Taking it blocks until the holder in
// another process (or on another descriptor of this one) lets go. A lock file
// that cannot be opened leaves the guard unlocked: the caller's in-process
// mutex still orders this process, and the write goes on as before.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& guarded);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The whole file; none when it is missing, a folder or unreadable.
std::optional<std::string> read_whole(const std::filesystem::path& path);

// The whole file; none when there is no file (nothing at the path, a folder
// of the path missing, or a folder at the path); the system's text when it
// exists but cannot be read.
Result<std::optional<std::string>> read_existing(const std::filesystem::path& path);

// A list file as read: its entries (none when there is no file, or it could
// not be read or parsed) and why an existing file gave none.
template <class T>
struct ReadList {
  std::vector<T> entries;
  // Read whole, but its content does not parse: the parser's text. Such a
  // file is kept aside before a change replaces it.
  std::optional<std::string> unreadable;
  // It exists but could not be opened or read (too many open files, an I/O
  // error, no permission, no memory): the system's text. The content may be
  // fine, so a change must not be saved over it.
  std::optional<std::string> read_failed;
};

// Reads the list file at `path` (none: no file) with the strict `parse`.
template <class T>
ReadList<T> read_list(const std::optional<std::filesystem::path>& path,
                      Result<std::vector<T>> (*parse)(std::string_view)) {
  if (!path) return {};
  auto text = read_existing(*path);
  if (!text) return {{}, std::nullopt, text.error().message()};
  if (!*text) return {};
  auto entries = parse(**text);
  if (!entries) return {{}, entries.error().message(), std::nullopt};
  return {std::move(entries).value(), std::nullopt, std::nullopt};
}

// Moves `path` aside as "NAME.unreadable-{UTC stamp}" (stamp
// "YYYYMMDDTHHMMSSZ") in the same folder, never over an existing file: a
// taken name gets "-1", "-2", ... Answers the new path, or the system's text.
Result<std::filesystem::path> keep_aside_unreadable(const std::filesystem::path& path);

// Replaces `path` with `text`: writes a temporary file of a unique name
// ending in "json.tmp" in the same folder, flushes it to disk, renames it
// over `path` and flushes the folder. On failure the temporary file is gone
// and `path` is unchanged; the error names the step ("temp write failed: ..."
// or "rename failed: ...") with the system's text. The temporary file's name
// carries the writer's process id ("NAME.PID.XXXXXX.json.tmp"); before
// writing, temporary files of `path` older than a minute whose writer is gone
// (left by a crash, or of an older form without the id) are removed.
//
// Callers hold the file's FileLock, so no other writer is midway.
Status replace_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace qxr::json_file
