/*
 * Lists the host's input devices with the indexes the page sees, and picks the one most likely to
 * carry system sound by case-insensitive substring matching. detect_system_audio_device tries, in
 * turn, a preferred name, the system-audio names, the fallback keywords and the first entry, each
 * through first_match, which compares text lower-cased by lower.
 */
#include "audio/devices.h"

#include <glib.h>

#include <algorithm>

#include <fmt/format.h>

#include "audio/recorder.h"
#include "core/text.h"
#include "telemetry/console.h"

namespace qxr::audio {
namespace {

using telemetry::out_line;

// The first device whose lower-cased name contains any of `needles`,
// devices before needles.
template <class Needles>
const AudioDevice* first_match(const std::vector<AudioDevice>& devices, const Needles& needles) {
  // Devices are the outer loop, so list order beats needle order: for devices ["Loopback Audio",
  // "Stereo Mix"], "Loopback Audio" is returned even though "Stereo Mix" comes first in
  // kSystemAudioDeviceNames.
  for (const auto& d : devices) {
    std::string name = lower(d.name);
    for (const auto& n : needles) {
      if (name.find(lower(n)) != std::string::npos) return &d;
    }
  }
  return nullptr;
}

}  // namespace

Json device_json(const AudioDevice& device) {
  return Json{{"name", device.name}, {"index", device.index}};
}

std::string lower(std::string_view text) {
  // g_utf8_strdown stops at a NUL: each piece between NULs is lowered on
  // its own, and the NULs are kept.
  std::string valid = text::lossy_utf8(text);
  std::string out;
  for (std::size_t start = 0;;) {
    // find returns npos once no NUL is left, so min clamps end to the size and the last piece runs
    // to the end; "A\0B" lowers as "a", NUL, "b", and a trailing NUL leaves an empty last piece.
    std::size_t end = std::min(valid.find('\0', start), valid.size());
    gchar* down = g_utf8_strdown(valid.data() + start, static_cast<gssize>(end - start));
    out += down;
    g_free(down);
    if (end == valid.size()) return out;
    out += '\0';
    start = end + 1;
  }
}

Result<std::vector<AudioDevice>> list_input_devices(platform::AudioHost& host) {
  out_line("Getting audio devices...");
  QXR_TRY(auto entries, host.input_devices());
  std::vector<AudioDevice> devices;
  std::uint64_t index = 0;
  for (const auto& entry : entries) {
    // The index counts only entries with an input configuration and is taken before the name
    // check: for A (configs), B (none), C (configs, no name), D (configs), A gets 0, C uses 1
    // unseen and D gets 2.
    if (!entry.configs || entry.configs->empty()) continue;
    std::uint64_t mine = index++;
    if (!entry.device.name) continue;
    out_line(fmt::format("  [{}] {}", mine, *entry.device.name));
    devices.push_back(AudioDevice{*entry.device.name, mine});
  }
  out_line(fmt::format("Number of input devices: {}", devices.size()));
  if (devices.empty()) return recorder_error(RecorderErrorKind::NoDevices);
  return devices;
}

AudioDevice detect_system_audio_device(const std::vector<AudioDevice>& devices,
                                       const std::optional<std::string>& preferred) {
  if (preferred) {
    if (const auto* d = first_match(devices, std::array<std::string_view, 1>{*preferred})) {
      out_line(fmt::format("✓ Using preferred audio device: {} at index {}", d->name, d->index));
      return *d;
    }
  }
  out_line("=== AUDIO DEVICE DETECTION ===");
  out_line("Available audio devices:");
  for (const auto& d : devices) out_line(fmt::format("  [{}] {}", d.index, d.name));
  if (const auto* d = first_match(devices, kSystemAudioDeviceNames)) {
    out_line(fmt::format("✓ Found system audio device: {} at index {}", d->name, d->index));
    return *d;
  }
  if (const auto* d = first_match(devices, kFallbackDeviceKeywords)) {
    out_line(fmt::format("✓ Found fallback audio device: {} at index {}", d->name, d->index));
    return *d;
  }
  // devices must not be empty here; list_input_devices never returns an empty list.
  const AudioDevice& first = devices.front();
  out_line(
      fmt::format("⚠️  Warning: No system audio device found, using first available: {} at "
                  "index {}",
                  first.name, first.index));
  out_line("Note: For system audio capture, install BlackHole or similar virtual audio driver");
  out_line("Note: This device may not capture system audio - only microphone input");
  return first;
}

}  // namespace qxr::audio
