// The input devices the page may choose from, and the detection of the one
// most likely to carry the system's sound. Advisory only: a recording always
// opens the default devices.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/audio.h"

namespace qxr::audio {

// One device as the page sees it.
struct AudioDevice {
  std::string name;
  std::uint64_t index = 0;
  bool operator==(const AudioDevice&) const = default;
};
Json device_json(const AudioDevice& device);

inline constexpr std::array<std::string_view, 14> kSystemAudioDeviceNames{"Macbook Pro Microphone",
                                                                          "BlackHole",
                                                                          "VB-Audio Virtual Cable",
                                                                          "Microsoft Teams Audio",
                                                                          "Stereo Mix",
                                                                          "What U Hear",
                                                                          "Loopback",
                                                                          "SoundFlower",
                                                                          "Multi-Output Device",
                                                                          "PulseAudio",
                                                                          "Aggregate Device",
                                                                          "Built-in Microphone",
                                                                          "Internal Microphone",
                                                                          "Default Audio Device"};

inline constexpr std::array<std::string_view, 16> kFallbackDeviceKeywords{
    "output", "speaker", "headphone", "built-in",   "internal", "macbook",
    "imac",   "airpods", "bluetooth", "microphone", "mic",      "audio",
    "sound",  "input",   "capture",   "recording"};

// Full Unicode lower-casing.
std::string lower(std::string_view text);

// The host's input devices that report an input configuration, indexed in
// the host's order; a device whose name cannot be read keeps its index but
// is left out. Prints the listing; "No audio devices found" when empty.
Result<std::vector<AudioDevice>> list_input_devices(platform::AudioHost& host);

// The preferred device, else the first matching a system-audio name, else a
// fallback keyword, else the first device. Prints its lines.
AudioDevice detect_system_audio_device(const std::vector<AudioDevice>& devices,
                                       const std::optional<std::string>& preferred);

}  // namespace qxr::audio
