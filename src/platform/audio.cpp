/*
 * Keeps the process-wide audio host in a replaceable slot seeded with make_system_audio_host, and
 * gives the base stream's default run. ForwardingAudioHost hands each call to the wrapped host
 * unchanged, so a wrapper overrides only what it alters.
 */
#include "platform/audio.h"

#include "platform/replaceable.h"

namespace qxr::platform {
namespace {
Replaceable<AudioHost> g_audio(make_system_audio_host);
}  // namespace

// The default run only waits: it asks `stop` once a second and returns as soon as it answers true,
// which suits a host that delivers on threads of its own.
void AudioStream::run(const StopWait& stop) {
  while (!stop(std::chrono::seconds(1))) {
  }
}

AudioHost& audio_host() {
  return g_audio.get();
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
  // The callbacks are moved on to the inner host, which becomes their owner.
  return inner_->build_input_stream(device, config, format, std::move(callbacks));
}

void set_audio_host(std::unique_ptr<AudioHost> host) {
  g_audio.replace(std::move(host));
}

}  // namespace qxr::platform
