// The PulseAudio host against the test server of scripts/test.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/pulse.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/threads.h"
#include "fixtures/time_scale.h"
#include "fixtures/wait.h"
#include "platform/audio.h"
#include "platform/linux/pulse_connection.h"

namespace qxr {
namespace {

using namespace std::chrono_literals;
using platform::AudioConfig;
using platform::AudioDevice;
using platform::SampleFormat;

using testing::thread_count;

// Threads of a closed connection end shortly after it is released.
bool threads_back_to(std::size_t n) {
  testing::wait_for_state([n] { return thread_count() <= n; }, 1s, 10ms);
  return thread_count() == n;
}

class PulseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::pulse_available())
        << "the test PulseAudio server (scripts/test) is not running";
    host_ = platform::make_system_audio_host();
  }
  std::unique_ptr<platform::AudioHost> host_;
};

// Runs `stream` on this thread until `reached` or `bound` (scaled) passes.
template <class Predicate>
void run_until(platform::AudioStream& stream, Predicate reached, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + testing::scaled(bound);
  stream.run([&](std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    return reached() || std::chrono::steady_clock::now() >= until;
  });
}

// Collects what a stream delivers.
struct Capture {
  std::mutex m;
  std::vector<float> samples;
  std::vector<std::string> errors;
  platform::StreamCallbacks callbacks() {
    return {[this](const platform::SampleSlice& slice) {
              std::lock_guard lock(m);
              const auto& f = std::get<std::span<const float>>(slice);
              samples.insert(samples.end(), f.begin(), f.end());
            },
            [this](const std::string& e) {
              std::lock_guard lock(m);
              errors.push_back(e);
            }};
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return samples.size();
  }
  std::size_t error_count() {
    std::lock_guard lock(m);
    return errors.size();
  }
};

TEST_F(PulseHostTest, DefaultDevicesFollowTheServerDefaults) {
  struct Case {
    std::string label;
    std::optional<std::string> default_sink;  // loaded and made the default
    int rate, channels;
    AudioDevice output;
    AudioConfig output_config;
  };
  const std::vector<Case> cases = {
      {"test server defaults", std::nullopt, 0, 0,
       AudioDevice{"qxr_speakers.monitor", "QXR_Speakers", "qxr_speakers"},
       AudioConfig{2, 48000, SampleFormat::F32}},
      {"a mono 32 kHz default sink", "qxr_mono_out", 32000, 1,
       AudioDevice{"qxr_mono_out.monitor", "Mono Out (HDMI)", "qxr_mono_out"},
       AudioConfig{1, 32000, SampleFormat::F32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<testing::NullSink> sink;
    std::optional<testing::DefaultSink> made_default;
    if (c.default_sink) {
      sink.emplace(*c.default_sink, "Mono Out (HDMI)", c.rate, c.channels);
      made_default.emplace(*c.default_sink);
    }
    auto input = host_->default_input_device();
    ASSERT_TRUE(input) << input.error().message();
    ASSERT_TRUE(input->has_value());
    EXPECT_EQ((*input)->id, "qxr_mic");
    EXPECT_EQ((*input)->name, "QXR_Microphone");
    auto in_config = host_->default_input_config(**input);
    ASSERT_TRUE(in_config) << in_config.error().message();
    EXPECT_EQ(in_config->channels, 1);
    EXPECT_EQ(in_config->sample_rate, 44100u);
    EXPECT_EQ(in_config->format, SampleFormat::F32);

    auto output = host_->default_output_device();
    ASSERT_TRUE(output) << output.error().message();
    ASSERT_TRUE(output->has_value());
    EXPECT_EQ((*output)->id, c.output.id);
    EXPECT_EQ((*output)->name, c.output.name);
    EXPECT_EQ((*output)->output, c.output.output);
    auto out_config = host_->default_output_config(**output);
    ASSERT_TRUE(out_config) << out_config.error().message();
    EXPECT_EQ(out_config->channels, c.output_config.channels);
    EXPECT_EQ(out_config->sample_rate, c.output_config.sample_rate);
    EXPECT_EQ(out_config->format, SampleFormat::F32);
  }
}

TEST_F(PulseHostTest, InputDevicesAreEverySourceInServerOrder) {
  testing::NullSink extra("qxr_extra", "Stereo Mix (Realtek Audio)");
  std::vector<std::string> expected;
  std::string listing = testing::pactl({"list", "short", "sources"});
  for (std::size_t at = 0; at < listing.size();) {
    std::size_t end = listing.find('\n', at);
    std::string line = listing.substr(at, end - at);
    auto tab = line.find('\t');
    if (tab != std::string::npos)
      expected.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
    at = end == std::string::npos ? listing.size() : end + 1;
  }
  auto devices = host_->input_devices();
  ASSERT_TRUE(devices) << devices.error().message();
  std::vector<std::string> ids;
  for (const auto& d : *devices) {
    ids.push_back(d.device.id);
    ASSERT_TRUE(d.configs);
    EXPECT_EQ(d.configs->size(), 1u) << d.device.id;
  }
  EXPECT_EQ(ids, expected);
  bool found = false;
  for (const auto& d : *devices) {
    if (d.device.id != "qxr_extra.monitor") continue;
    found = true;
    EXPECT_EQ(d.device.name, "Monitor of Stereo Mix (Realtek Audio)");
    EXPECT_EQ((*d.configs)[0].channels, 2);
    EXPECT_EQ((*d.configs)[0].sample_rate, 48000u);
  }
  EXPECT_TRUE(found);
}

TEST_F(PulseHostTest, StreamsDeliverWhatTheDevicePlays) {
  struct Case {
    std::string label;
    bool loopback;
    const char* feed;
    double frequency;
    int rate, channels;
  };
  const std::vector<Case> cases = {
      {"loopback of the default output", true, testing::kSpeakers, 1000, 48000, 2},
      {"default microphone", false, testing::kMicFeed, 440, 44100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t threads = thread_count();
    auto device = c.loopback ? host_->default_output_device() : host_->default_input_device();
    ASSERT_TRUE(device && device->has_value());
    testing::Tone tone(c.feed, c.frequency, c.rate, c.channels);
    Capture capture;
    {
      auto stream = host_->build_input_stream(
          **device, {static_cast<std::uint16_t>(c.channels), static_cast<std::uint32_t>(c.rate)},
          SampleFormat::F32, capture.callbacks());
      ASSERT_TRUE(stream) << stream.error().message();
      // Built paused: nothing arrives before play.
      const auto paused_until = std::chrono::steady_clock::now() + 100ms;
      run_until(
          **stream, [&] { return std::chrono::steady_clock::now() >= paused_until; }, 1s);
      EXPECT_EQ(capture.size(), 0u);
      ASSERT_TRUE((*stream)->play());
      std::size_t want = static_cast<std::size_t>(c.rate * c.channels) * 3 / 2;
      run_until(
          **stream, [&] { return capture.size() >= want; }, 3s);
      ASSERT_GE(capture.size(), want);
      EXPECT_TRUE((*stream)->pause());
    }
    EXPECT_EQ(capture.error_count(), 0u);
    std::lock_guard lock(capture.m);
    // Skip the first half second, in which the tone may still be starting.
    EXPECT_NEAR(testing::dominant_frequency(capture.samples, c.channels, c.rate,
                                            static_cast<std::size_t>(c.rate) / 2),
                c.frequency, 5.0);
    EXPECT_TRUE(threads_back_to(threads));
  }
}

TEST_F(PulseHostTest, AGoneDeviceFailsClearlyAndLeavesNothingOpen) {
  std::size_t threads = thread_count();
  std::optional<AudioDevice> device;
  {
    testing::NullSink sink("qxr_gone", "Gone Speakers");
    testing::DefaultSink made_default("qxr_gone");
    auto found = host_->default_output_device();
    ASSERT_TRUE(found && found->has_value());
    device = **found;
  }
  auto config = host_->default_output_config(*device);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "The audio device is no longer available: qxr_gone");
  Capture capture;
  auto stream =
      host_->build_input_stream(*device, {2, 48000}, SampleFormat::F32, capture.callbacks());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "Could not record from qxr_gone.monitor: No such entity");
  EXPECT_EQ(capture.error_count(), 0u);
  EXPECT_TRUE(threads_back_to(threads));
}

TEST_F(PulseHostTest, ADeviceRemovedWhileRecordingReportsAStreamError) {
  std::size_t threads = thread_count();
  {
    testing::NullSink sink("qxr_unplugged", "Unplugged Speakers");
    AudioDevice device{"qxr_unplugged.monitor", "Unplugged Speakers", "qxr_unplugged"};
    Capture capture;
    auto stream =
        host_->build_input_stream(device, {2, 48000}, SampleFormat::F32, capture.callbacks());
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE((*stream)->play());
    sink.unload();
    run_until(
        **stream, [&] { return capture.error_count() > 0; }, 2s);
    ASSERT_EQ(capture.error_count(), 1u);
    EXPECT_FALSE(capture.errors[0].empty());
    // Pausing a dead stream fails; closing it does not hang.
    EXPECT_FALSE((*stream)->pause());
  }
  EXPECT_TRUE(threads_back_to(threads));
}

TEST(PulseConnection, NoServerOrASilentOneFailsWithinTheBound) {
  testing::TempDir dir;
  // A socket that accepts and never answers.
  auto silent = dir / "silent";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", silent.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  struct Case {
    std::string server;
    std::chrono::milliseconds timeout;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unix:" + (dir / "none").string(), platform::pulse::kConnectTimeout,
       "Could not connect to the sound server: Connection refused"},
      {"unix:" + silent.string(), 400ms, "Could not connect to the sound server: Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    testing::ScopedEnv env({{"PULSE_SERVER", c.server}});
    std::size_t threads = thread_count();
    auto started = std::chrono::steady_clock::now();
    auto connection = platform::pulse::Connection::open("test", c.timeout);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(), c.error);
    EXPECT_LT(took, c.timeout + testing::scaled(1s));
    EXPECT_TRUE(threads_back_to(threads));
    // Every operation of the host passes the same error on.
    auto host = platform::make_system_audio_host();
    if (c.timeout == platform::pulse::kConnectTimeout) {
      auto input = host->default_input_device();
      ASSERT_FALSE(input);
      EXPECT_EQ(input.error().message(), c.error);
      auto list = host->input_devices();
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().message(), c.error);
      auto stream = host->build_input_stream(AudioDevice{"qxr_mic", {}, {}}, {1, 44100},
                                             SampleFormat::F32, {});
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().message(), c.error);
    }
  }
  ::close(fd);
}

// The CPU seconds and the wake-ups (voluntary context switches) of the
// calling thread so far.
std::pair<double, long> thread_usage() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw};
}

// A wait for what never comes, on a connection whose cancel is a flag that
// another thread sets 500 ms in: the wait ends then (or once the grace is
// over), without a time limit of its own. With a wake descriptor it sleeps
// until then, and it never spins through the grace on the descriptor
// that stays readable.
TEST(PulseConnection, ACancelEndsAWaitWithoutATimeLimit) {
  ASSERT_TRUE(testing::pulse_available());
  struct Case {
    const char* what;
    bool wake_fd;
    std::chrono::milliseconds grace;
  };
  const Case cases[] = {
      {"a wake descriptor", true, 0ms},
      {"a wake descriptor and a grace", true, 300ms},
      {"the flag alone", false, 0ms},
      {"the flag alone and a grace", false, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    int wake = c.wake_fd ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (c.wake_fd) {
      ASSERT_GE(wake, 0);
    }
    auto connection =
        platform::pulse::Connection::open("test", platform::pulse::kConnectTimeout,
                                          platform::pulse::Cancel(&stop, true, c.grace, wake));
    ASSERT_TRUE(connection) << connection.error().message();
    std::atomic<std::int64_t> stopped_at{0};
    std::thread stopper([&] {
      std::this_thread::sleep_for(500ms);
      stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
      stop = true;
      std::uint64_t one = 1;
      if (wake >= 0) {
        EXPECT_EQ(::write(wake, &one, sizeof one), 8);
      }
    });
    auto [cpu_before, woken_before] = thread_usage();
    bool done =
        (*connection)->wait_until([] { return false; }, platform::pulse::Connection::kNoDeadline);
    auto ended = std::chrono::steady_clock::now();
    auto [cpu_after, woken_after] = thread_usage();
    stopper.join();
    EXPECT_FALSE(done);
    auto after_stop = ended - std::chrono::steady_clock::time_point(
                                  std::chrono::steady_clock::duration(stopped_at));
    EXPECT_GE(after_stop, c.grace);
    EXPECT_LT(after_stop, c.grace + testing::scaled(1s));
    EXPECT_LT(cpu_after - cpu_before, 0.1) << "the wait spun";
    // Looking at the flag every 50 ms would wake ten times before the stop.
    if (c.wake_fd) {
      EXPECT_LE(woken_after - woken_before, 3);
    }
    connection->reset();
    if (wake >= 0) ::close(wake);
  }
}

}  // namespace
}  // namespace qxr
