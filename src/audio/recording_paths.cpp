#include "audio/recording_paths.h"

#include "platform/known_folders.h"

namespace qxr::audio {

std::filesystem::path default_recordings_dir() {
  auto& folders = platform::known_folders();
  if (auto downloads = folders.downloads()) return *downloads / "QuorvellaAI" / "Recordings";
  if (auto documents = folders.documents()) return *documents / "QuorvellaAI" / "Recordings";
  return std::filesystem::path("./recordings");
}

}  // namespace qxr::audio
