// The user's known folders.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace qxr::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Each answers the folder whether or not it exists; none only when the
  // system cannot name it at all.
  virtual std::optional<std::filesystem::path> downloads() = 0;
  virtual std::optional<std::filesystem::path> documents() = 0;
  virtual std::optional<std::filesystem::path> profile() = 0;
  virtual std::optional<std::filesystem::path> roaming_app_data() = 0;
  virtual std::filesystem::path temp() = 0;
};

// The implementation in use (the operating system's unless replaced).
KnownFolders& known_folders();
// Replaces it, for tests; null restores the operating system's.
void set_known_folders(std::unique_ptr<KnownFolders> folders);

// The operating system's implementation.
std::unique_ptr<KnownFolders> make_system_known_folders();

}  // namespace qxr::platform
