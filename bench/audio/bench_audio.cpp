// bench_audio: records from both default devices at 48 kHz stereo for 60 s
// (QXR_BENCH_SECONDS) through the real recorder and PulseAudio, then prints
// the CPU time of the capture (every thread but the main one), its wake-ups
// (voluntary context switches of those threads, which do not depend on the
// machine's load), the largest gap between two delivered buffers, and the
// samples written against those expected. Targets: under 1% of one core,
// at most 40 wake-ups a second per stream, at least 99.9% of the samples.
// The load average is printed with the figures, as the CPU share rises on
// a busy machine.
//
// It loads its own null sinks on the running server (as the user's PulseAudio
// or the test server of scripts/test) and unloads them at the end.
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../figure.h"
#include "../usage.h"
#include "audio/recorder.h"
#include "core/process.h"
#include "dispatch/app_handle.h"
#include "platform/audio.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qxr;

// Runs pactl with the given arguments, capturing standard output and discarding standard error. It
// yields that output only when pactl is on PATH and exits with 0. main treats nullopt from "info"
// as "no sound server".
std::optional<std::string> pactl(const std::vector<std::string>& args) {
  auto tool = process::find_in_path("pactl");
  if (!tool) return std::nullopt;
  auto out = process::run(*tool, args, {process::Stdio::Pipe, process::Stdio::Null});
  if (!out || out->exit_code != 0) return std::nullopt;
  return out->out;
}

// Times of the buffers of one stream.
struct StreamTiming {
  // Guards every field below: the stream's data callback writes them on its own thread, and main
  // reads them after the run.
  std::mutex m;
  // Set when play() is called. It marks the start of the window over which samples are expected.
  Clock::time_point played{};
  // Time of the previous buffer, used to measure the gap to the next one.
  Clock::time_point last{};
  Clock::duration max_gap{};
  std::uint64_t buffers = 0;
};

// The system host, with every stream's buffers timed.
class TimedHost final : public platform::ForwardingAudioHost {
 public:
  TimedHost() : ForwardingAudioHost(platform::make_system_audio_host()) {}
  // One entry per input stream, in the order the streams were built. main pairs entry 0 with the
  // pair's first file and entry 1 with its second.
  std::vector<std::shared_ptr<StreamTiming>> timings;
  // Guards timings, which are appended here and read by main.
  std::mutex m;

  // Wraps the data callback so each buffer is timed before the recorder sees it. The built stream
  // is wrapped in Timed so that play() records the start time.
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::AudioDevice& d, const platform::StreamConfig& c, platform::SampleFormat f,
      platform::StreamCallbacks cb) override {
    auto timing = std::make_shared<StreamTiming>();
    {
      std::lock_guard lock(m);
      timings.push_back(timing);
    }
    auto data = cb.data;
    // The callback holds the timing by shared_ptr, so the timing outlives this call for as long as
    // the stream keeps the callback.
    cb.data = [timing, data](const platform::SampleSlice& s) {
      auto now = Clock::now();
      {
        std::lock_guard lock(timing->m);
        // The first buffer only sets last; gaps count from the second buffer on. For example,
        // buffers at 0, 10 and 35 ms give max_gap 25 ms.
        if (timing->buffers++ > 0 && now - timing->last > timing->max_gap)
          timing->max_gap = now - timing->last;
        timing->last = now;
      }
      // The recorder's own callback runs after the timing lock is released, so its work never
      // holds the lock.
      data(s);
    };
    auto built = ForwardingAudioHost::build_input_stream(d, c, f, std::move(cb));
    // A failed build is returned unchanged. Its timing stays in timings with zero buffers.
    if (!built) return built;
    return std::unique_ptr<platform::AudioStream>(new Timed(std::move(built).value(), timing));
  }

 private:
  // Forwards every call to the wrapped stream; only play() adds a step.
  class Timed final : public platform::AudioStream {
   public:
    Timed(std::unique_ptr<platform::AudioStream> s, std::shared_ptr<StreamTiming> t)
        : s_(std::move(s)), t_(std::move(t)) {}
    Status play() override {
      {
        std::lock_guard lock(t_->m);
        // played is recorded before the stream starts, so the expected window covers the whole
        // start.
        t_->played = Clock::now();
      }
      return s_->play();
    }
    Status pause() override { return s_->pause(); }
    void run(const platform::StopWait& stop) override { s_->run(stop); }

   private:
    std::unique_ptr<platform::AudioStream> s_;
    std::shared_ptr<StreamTiming> t_;
  };
};

// Discards every event and reports success, so the recorder can emit without a page listening.
class NoEvents final : public EventSink {
 public:
  Status emit(std::string_view, const Json&) override { return {}; }
};

// Frame count from the file's header, or 0 if libsndfile cannot open it, which counts as nothing
// written.
std::int64_t frames_of(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (f == nullptr) return 0;
  sf_close(f);
  return info.frames;
}

}  // namespace

int main() {
  double duration = 60;
  // atof yields 0 for text that is not a number.
  if (const char* s = std::getenv("QXR_BENCH_SECONDS")) duration = std::atof(s);
  auto info = pactl({"info"});
  if (!info) {
    std::printf("bench_audio: no sound server, skipped\n");
    return 0;
  }
  // Returns the text after key up to the end of its line, or an empty string if key is absent. For
  // example, "Default Sink: x\n" gives "x".
  auto find = [&](const std::string& key) {
    auto at = info->find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    return info->substr(at, info->find('\n', at) - at);
  };
  // Kept so the user's defaults can be restored at the end. An empty value is not restored.
  std::string old_sink = find("Default Sink: "), old_source = find("Default Source: ");
  std::vector<std::string> modules;
  auto load = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "load-module");
    // pactl prints the new module's index; stoul reads it, ignoring the trailing newline. A failed
    // load records nothing, so nothing is unloaded for it.
    if (auto out = pactl(args)) modules.push_back(std::to_string(std::stoul(*out)));
  };
  load({"module-null-sink", "sink_name=qxr_bench_out", "rate=48000", "channels=2"});
  load({"module-null-sink", "sink_name=qxr_bench_feed", "rate=48000", "channels=2"});
  // The remapped source takes its sound from the feed sink's monitor and becomes the default
  // microphone. The rate and channels match the 48 kHz stereo recording.
  load({"module-remap-source", "source_name=qxr_bench_mic", "master=qxr_bench_feed.monitor",
        "rate=48000", "channels=2"});
  pactl({"set-default-sink", "qxr_bench_out"});
  // Makes the bench devices the defaults, which are the devices the recorder opens.
  pactl({"set-default-source", "qxr_bench_mic"});
  // Keep the idle null sinks rendering in step with the clock.
  std::vector<process::Child> readers;
  // Without parecord, no readers run and the sinks are left unread.
  if (auto parecord = process::find_in_path("parecord")) {
    for (const char* m : {"qxr_bench_out.monitor", "qxr_bench_feed.monitor"}) {
      auto c = process::spawn(*parecord,
                              {"--raw", "--latency-msec=50", std::string("-d"), m, "/dev/null"});
      if (c) readers.push_back(std::move(c).value());
    }
  }
  // Gives the readers time to connect before each sink is suspended and resumed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const char* s : {"qxr_bench_out", "qxr_bench_feed"}) {
    pactl({"suspend-sink", s, "1"});
    pactl({"suspend-sink", s, "0"});
  }

  auto host = std::make_unique<TimedHost>();
  // Raw pointer kept because ownership moves into the platform. It is used only before the host is
  // reset at the end.
  TimedHost* timed = host.get();
  platform::set_audio_host(std::move(host));
  // The process id keeps the folders of concurrent runs apart.
  fs::path dir = fs::temp_directory_path() / ("qxr-bench-audio-" + std::to_string(getpid()));
  fs::create_directories(dir);
  AppHandle app(std::make_shared<NoEvents>(), std::make_shared<ManagedState>());
  audio::AudioRecorder recorder;

  std::fflush(stdout);
  // Returns the two output paths; the recording runs on other threads from here on.
  auto pair = audio::start_dual_recording(recorder, dir / "bench.wav", app);
  int status = 0;
  if (!pair) {
    std::printf("bench_audio: start failed: %s\n", pair.error().message().c_str());
    status = 1;
  } else {
    const std::string load_before = bench::load_average();
    // RUSAGE_SELF covers all threads, ended ones included; subtracting the main thread's share
    // leaves the capture threads.
    double cpu_all = bench::cpu_seconds(RUSAGE_SELF), cpu_main = bench::cpu_seconds(RUSAGE_THREAD);
    long woken_all = bench::wakeups(RUSAGE_SELF), woken_main = bench::wakeups(RUSAGE_THREAD);
    // The main thread only sleeps here, so its own share stays near zero.
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    // For example, 0.9 s for the process less 0.3 s for the main thread gives 0.6 s of capture.
    double capture_cpu = (bench::cpu_seconds(RUSAGE_SELF) - cpu_all) -
                         (bench::cpu_seconds(RUSAGE_THREAD) - cpu_main);
    long woken =
        (bench::wakeups(RUSAGE_SELF) - woken_all) - (bench::wakeups(RUSAGE_THREAD) - woken_main);
    // Taken before stop(), so samples flushed during the stop can push the share above 100%.
    auto stopped_at = Clock::now();
    (void)recorder.stop();
    std::printf("\n== bench_audio: %.0f s at 48 kHz stereo from both devices\n", duration);
    std::printf("capture CPU: %.3f s = %.3f%% of one core (target < 1%%)\n", capture_cpu,
                100.0 * capture_cpu / duration);
    const double cpu_share = 100.0 * capture_cpu / duration;
    bench::figure("capture CPU, % of one core", bench::fmt("%.3f", cpu_share), "< 1",
                  cpu_share < 1);
    // Divided by the two streams. For example, 4800 wake-ups in 60 s give 40 a second per stream.
    const double per_stream = static_cast<double>(woken) / duration / 2;
    std::printf(
        "capture wake-ups: %ld in %.0f s = %.1f a second per stream (target <= 40); load "
        "average %s before, %s after\n",
        woken, duration, per_stream, load_before.c_str(), bench::load_average().c_str());
    bench::figure("capture wake-ups a second per stream", bench::fmt("%.1f", per_stream), "<= 40",
                  per_stream <= 40);
    // Held while the timings are read, so no stream can be added during the loop.
    std::lock_guard lock(timed->m);
    const char* names[] = {"microphone", "loopback"};
    const fs::path files[] = {pair->first, pair->second};
    // At most two entries, and fewer if a stream was never built.
    for (std::size_t i = 0; i < timed->timings.size() && i < 2; ++i) {
      auto& t = *timed->timings[i];
      std::lock_guard tl(t.m);
      // 48000 frames a second times 2 channels. For example, 60 s since play gives 5,760,000
      // expected samples.
      double expected = 48000.0 * 2 * std::chrono::duration<double>(stopped_at - t.played).count();
      // Frames times 2 channels gives samples, matching the unit of expected.
      double written = static_cast<double>(frames_of(files[i]) * 2);
      double share = expected > 0 ? 100.0 * written / expected : 0;
      std::printf(
          "%s: %llu buffers, largest gap %.1f ms, samples written %.0f of %.0f expected "
          "= %.3f%% (target >= 99.9%%)\n",
          names[i], static_cast<unsigned long long>(t.buffers),
          std::chrono::duration<double, std::milli>(t.max_gap).count(), written, expected, share);
      bench::figure(std::string(names[i]) + " samples written, % of expected",
                    bench::fmt("%.3f", share), ">= 99.9", share >= 99.9);
    }
  }
  // Resets the platform host, after which timed is no longer used.
  platform::set_audio_host(nullptr);
  fs::remove_all(dir);
  for (auto& r : readers) {
    // Each reader is terminated and then waited for, so none is left behind.
    r.kill(SIGTERM);
    (void)r.wait();
  }
  if (!old_sink.empty()) pactl({"set-default-sink", old_sink});
  if (!old_source.empty()) pactl({"set-default-source", old_source});
  // Unloaded in reverse order of loading, so the remapped source goes before the sink whose
  // monitor it reads.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) pactl({"unload-module", *it});
  return status;
}
