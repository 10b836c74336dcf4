// The audio recorder's state: the microphone and system-sound capture of an
// audio-only recording. Commands hold its mutex for their whole call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/runtime.h"

namespace qxr::audio {

struct AudioRecorder {
  bool recording = false;
  std::optional<std::filesystem::path> current_path;
  std::optional<std::string> preferred_device;
  std::uint64_t samples_processed = 0;
  float max_level = 0.0f;

  // A recorder with every cell empty, false or zero.
  static Result<AudioRecorder> create() { return AudioRecorder{}; }
};

using SharedAudioRecorder = rt::Mutex<AudioRecorder>;

}  // namespace qxr::audio
