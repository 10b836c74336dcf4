// Which file a path names, and which version of it: its device and inode,
// so that a file renamed over a path is told apart from the one that was
// there, and its size and modification time, so that one appended to or
// written over in place is told apart from the bytes read before.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qxr::services {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identity_from(const struct stat& meta) {
  return {static_cast<std::uint64_t>(meta.st_dev), static_cast<std::uint64_t>(meta.st_ino),
          static_cast<std::uint64_t>(meta.st_size),
          static_cast<std::int64_t>(meta.st_mtim.tv_sec) * 1'000'000'000 +
              static_cast<std::int64_t>(meta.st_mtim.tv_nsec)};
}

// The identity of the file `path` names now (links followed); none when it
// cannot be read.
inline std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0) return std::nullopt;
  return identity_from(meta);
}

}  // namespace qxr::services
