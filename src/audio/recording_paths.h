// Where audio recordings are stored.
#pragma once

#include <filesystem>

namespace qxr::audio {

// The audio recordings folder: Downloads/QuorvellaAI/Recordings, else
// Documents/QuorvellaAI/Recordings, else the relative "./recordings". Creates
// nothing and never fails.
std::filesystem::path default_recordings_dir();

}  // namespace qxr::audio
