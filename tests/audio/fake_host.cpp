/*
 * FakeStream is a scripted test stream: it counts itself in the host's open_streams and runs a
 * thread that, every plan period while played, fills a buffer of plan.buffer samples from
 * plan.sample() and passes it to the data callback. FakeHost::build_input_stream picks the plan by
 * device id or fails with its build error.
 */
#include "fake_host.h"

namespace qxr::testing {
namespace {

class FakeStream final : public platform::AudioStream {
 public:
  FakeStream(FakeHost& host, FakeStreamPlan plan, platform::SampleFormat format,
             platform::StreamCallbacks callbacks)
      : host_(host), plan_(std::move(plan)), format_(format), callbacks_(std::move(callbacks)) {
    ++host_.open_streams;
    // Started in the body, after every member the thread reads has been set.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeStream() override {
    // The thread sees stop_ only after its current sleep, so destruction can block up to one
    // period.
    stop_ = true;
    thread_.join();
    --host_.open_streams;
  }
  Status play() override {
    if (plan_.play_error) return Err(*plan_.play_error);
    playing_ = true;
    return {};
  }
  Status pause() override {
    playing_ = false;
    return {};
  }

 private:
  void run() {
    while (!stop_) {
      std::this_thread::sleep_for(plan_.period);
      if (!playing_) continue;
      if (format_ == platform::SampleFormat::I16) {
        std::vector<std::int16_t> buf(plan_.buffer);
        // Scaled to 16-bit range: the default 0.5 becomes 16383.
        for (auto& s : buf) s = static_cast<std::int16_t>(plan_.sample() * 32767.0f);
        callbacks_.data(std::span<const std::int16_t>(buf));
      } else {
        std::vector<float> buf(plan_.buffer);
        for (auto& s : buf) s = plan_.sample();
        callbacks_.data(std::span<const float>(buf));
      }
    }
  }

  FakeHost& host_;
  FakeStreamPlan plan_;
  platform::SampleFormat format_;
  platform::StreamCallbacks callbacks_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<platform::AudioStream>> FakeHost::build_input_stream(
    const platform::AudioDevice& device, const platform::StreamConfig&,
    platform::SampleFormat format, platform::StreamCallbacks callbacks) {
  auto it = plans.find(device.id);
  // Unknown ids get the default plan: 480 samples of 0.5 every 5 ms.
  FakeStreamPlan plan = it != plans.end() ? it->second : FakeStreamPlan{};
  if (plan.build_error) return Err(*plan.build_error);
  return std::unique_ptr<platform::AudioStream>(
      new FakeStream(*this, std::move(plan), format, std::move(callbacks)));
}

}  // namespace qxr::testing
