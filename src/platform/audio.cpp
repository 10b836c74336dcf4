#include "platform/audio.h"

#include <mutex>

namespace qxr::platform {
namespace {
std::mutex g_mutex;
std::unique_ptr<AudioHost> g_override;
std::unique_ptr<AudioHost> g_system;
}  // namespace

AudioHost& audio_host() {
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  if (!g_system) g_system = make_system_audio_host();
  return *g_system;
}

Result<std::optional<AudioDevice>> ForwardingAudioHost::default_input_device() {
  return inner_->default_input_device();
}
Result<std::optional<AudioDevice>> ForwardingAudioHost::default_output_device() {
  return inner_->default_output_device();
}
Result<AudioConfig> ForwardingAudioHost::default_input_config(const AudioDevice& device) {
  return inner_->default_input_config(device);
}
Result<AudioConfig> ForwardingAudioHost::default_output_config(const AudioDevice& device) {
  return inner_->default_output_config(device);
}
Result<std::vector<InputDeviceEntry>> ForwardingAudioHost::input_devices() {
  return inner_->input_devices();
}
Result<std::unique_ptr<AudioStream>> ForwardingAudioHost::build_input_stream(
    const AudioDevice& device, const StreamConfig& config, SampleFormat format,
    StreamCallbacks callbacks) {
  return inner_->build_input_stream(device, config, format, std::move(callbacks));
}

void set_audio_host(std::unique_ptr<AudioHost> host) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(host);
}

}  // namespace qxr::platform
