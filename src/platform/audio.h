// The machine's audio devices and input streams, as the recorder needs them:
// the default input and output devices, their default configurations, the
// list of input devices, and input streams with a data and an error
// callback. An input stream built on an output device records what that
// device plays (its loopback).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace qxr::platform {

enum class SampleFormat { I16, U16, F32, Other };

// A device's configuration: channel count, frames a second and the format
// the device delivers. `channel_mask` names the device's speakers as a WAVE
// channel mask (bit 0 front left, bit 1 front right, bit 2 front centre,
// bit 3 LFE, ...): a stream asked for this mask delivers each of the
// device's channels unmixed, in the mask's bit order. 0 when the device's
// channels have no such description (a stream then delivers them in the
// device's own order).
struct AudioConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t channel_mask = 0;
};

// What an input stream is asked for; the buffer size is the host's choice.
// A `channel_mask` (as in AudioConfig) arranges the channels in its bit
// order; 0 keeps the device's own order. Either way no channel is mixed
// into another.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channel_mask = 0;
  // The stream records the system's default device of its kind, whichever
  // that is: when the default input (for an output's loopback, the default
  // output) changes, the stream moves to the new one and goes on in its own
  // format. While it records anything but the default it delivers silence,
  // so its samples stay in step with the clock; a move that is impossible
  // is reported to the error callback.
  bool follow_default = false;
  // When set, building the stream gives up once `*stopping` is true (the
  // recording ended before its stream started), after a last second in
  // which a sound server that answers may still finish it.
  const std::atomic<bool>* stopping = nullptr;
};

struct AudioDevice {
  // The host's name of what is recorded (for an output device, its loopback).
  std::string id;
  // The display name; none when the host cannot read it.
  std::optional<std::string> name;
  // For an output device, the host's name of the device itself.
  std::string output;
};

// One buffer of interleaved samples as the stream delivers them.
using SampleSlice = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>,
                                 std::span<const float>>;

struct StreamCallbacks {
  // Each delivered buffer, on the host's thread.
  std::function<void(const SampleSlice&)> data;
  // A failure of the running stream, with the host's description.
  std::function<void(const std::string&)> error;
};

// Waits at most the given time for the end of a stream's run; answers
// whether it has come.
using StopWait = std::function<bool(std::chrono::milliseconds)>;

// A built stream; it starts paused. Destroying it closes it. A stream is
// used by one thread at a time.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status play() = 0;
  // Stops the stream; what it has received and held back is handed to the
  // data callback first.
  virtual Status pause() = 0;
  // Runs a playing stream on the calling thread until `stop` answers true.
  // A host that delivers on threads of its own only waits here; one that
  // delivers on the caller's thread hands on, at each wake-up, everything
  // that came since the last.
  virtual void run(const StopWait& stop);
};

// An input device in the host's order, with its supported input
// configurations (an error when they cannot be listed).
struct InputDeviceEntry {
  AudioDevice device;
  Result<std::vector<AudioConfig>> configs = std::vector<AudioConfig>{};
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Nothing when the system has no such device; an error when the host
  // cannot be asked.
  virtual Result<std::optional<AudioDevice>> default_input_device() = 0;
  virtual Result<std::optional<AudioDevice>> default_output_device() = 0;
  virtual Result<AudioConfig> default_input_config(const AudioDevice& device) = 0;
  virtual Result<AudioConfig> default_output_config(const AudioDevice& device) = 0;
  // Every input device, the loopbacks of output devices included.
  virtual Result<std::vector<InputDeviceEntry>> input_devices() = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                                  const StreamConfig& config,
                                                                  SampleFormat format,
                                                                  StreamCallbacks callbacks) = 0;
};

// A host that hands every call to another one; wrappers (timing, faults)
// override what they change.
class ForwardingAudioHost : public AudioHost {
 public:
  explicit ForwardingAudioHost(std::unique_ptr<AudioHost> inner) : inner_(std::move(inner)) {}
  Result<std::optional<AudioDevice>> default_input_device() override;
  Result<std::optional<AudioDevice>> default_output_device() override;
  Result<AudioConfig> default_input_config(const AudioDevice& device) override;
  Result<AudioConfig> default_output_config(const AudioDevice& device) override;
  Result<std::vector<InputDeviceEntry>> input_devices() override;
  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                          const StreamConfig& config,
                                                          SampleFormat format,
                                                          StreamCallbacks callbacks) override;

 private:
  std::unique_ptr<AudioHost> inner_;
};

// The implementation in use (the operating system's unless replaced).
AudioHost& audio_host();
// Replaces it, for tests; null restores the operating system's.
void set_audio_host(std::unique_ptr<AudioHost> host);

// The operating system's implementation. Creating it connects to nothing.
std::unique_ptr<AudioHost> make_system_audio_host();

}  // namespace qxr::platform
