// An in-memory audio host for the unit suites: a device list, default
// devices with their configurations, and streams that deliver a scripted
// sample on their own thread every few milliseconds once played.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/app_handle.h"
#include "platform/audio.h"

namespace qxr::testing {

struct FakeStreamPlan {
  // The value of every sample delivered (as float, or scaled for I16).
  std::function<float()> sample = [] { return 0.5f; };
  // Samples per buffer, buffers every `period`.
  std::size_t buffer = 480;
  std::chrono::milliseconds period{5};
  // Failures of building or playing.
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

class FakeHost final : public platform::AudioHost {
 public:
  std::optional<platform::AudioDevice> input{platform::AudioDevice{"mic", "Fake Mic", {}}};
  std::optional<platform::AudioDevice> output{
      platform::AudioDevice{"speakers.monitor", "Fake Speakers", "speakers"}};
  Result<platform::AudioConfig> input_config =
      platform::AudioConfig{1, 16000, platform::SampleFormat::F32};
  Result<platform::AudioConfig> output_config =
      platform::AudioConfig{2, 8000, platform::SampleFormat::F32};
  Result<std::vector<platform::InputDeviceEntry>> devices =
      std::vector<platform::InputDeviceEntry>{};
  std::optional<std::string> connect_error;
  // Keyed by device id.
  std::map<std::string, FakeStreamPlan> plans;
  std::atomic<int> open_streams{0};

  Result<std::optional<platform::AudioDevice>> default_input_device() override {
    if (connect_error) return Err(*connect_error);
    return input;
  }
  Result<std::optional<platform::AudioDevice>> default_output_device() override {
    if (connect_error) return Err(*connect_error);
    return output;
  }
  Result<platform::AudioConfig> default_input_config(const platform::AudioDevice&) override {
    return input_config;
  }
  Result<platform::AudioConfig> default_output_config(const platform::AudioDevice&) override {
    return output_config;
  }
  Result<std::vector<platform::InputDeviceEntry>> input_devices() override {
    if (connect_error) return Err(*connect_error);
    return devices;
  }
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::AudioDevice& device, const platform::StreamConfig& config,
      platform::SampleFormat format, platform::StreamCallbacks callbacks) override;
};

// Every event emitted, in order.
class RecordedEvents final : public EventSink {
 public:
  Status emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(m_);
    seen_.emplace_back(std::string(name), payload);
    return {};
  }
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lock(m_);
    return seen_;
  }
  int count(const std::string& name) {
    int n = 0;
    for (auto& [k, v] : all()) n += k == name;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, Json>> seen_;
};

}  // namespace qxr::testing
