// The recording sink and the stream-copy combine, measured in process.
//
//   append:      append_recording_sink at the dispatcher while the writer is
//                stalled (in its periodic manifest update, the manifest lock
//                held by the benchmark): median per 1 MiB
//   throughput:  1 GiB through the sink, flushed at the end, against
//                `dd bs=1M conv=fsync` into the same folder, after one
//                uncounted round of each
//   combine:     stream-copy combine of a 5-minute WebM against plain ffmpeg
//                with the same arguments, in interleaved pairs
//
// Files go to a fresh folder under $QXR_BENCH_DIR (default /var/tmp), which
// serves as the home folder.
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "dispatch/dispatch.h"
#include "quiet_stdout.h"
#include "video/commands.h"
#include "video/ffmpeg.h"
#include "video/manifest.h"
#include "video/media_recorder.h"

namespace {

namespace fs = std::filesystem;
using namespace qxr;
using bench::QuietStdout;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;

fs::path bench_home() {
  static fs::path home = [] {
    const char* base = std::getenv("QXR_BENCH_DIR");
    std::string pattern = std::string(base ? base : "/var/tmp") + "/qxr-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::path h = pattern;
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
    fs::create_directories(h / "Downloads/QuorvellaAI/Recordings");
    return h;
  }();
  return home;
}

fs::path recordings() {
  return bench_home() / "Downloads/QuorvellaAI/Recordings";
}

struct Harness {
  Dispatcher dispatcher;
  AppHandle app{nullptr, std::make_shared<ManagedState>()};
  Harness() { video::register_video_commands(dispatcher); }
  // Dispatches one call and waits for its answer.
  Result<Json> call(const std::string& name, Body body) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    dispatcher.dispatch(Call{name, std::move(body),
                             Reply([promise](Result<Json> r) { promise->set_value(r); }), app});
    return future.get();
  }
};

Json start_args(const std::string& name) {
  return Json{{"filename", name}, {"mime", "video/webm"}, {"storageApiBaseUrl", "https://s"}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_AppendWhileWriterStalled(benchmark::State& state) {
  Harness h;
  {
    QuietStdout quiet;
    if (!h.call("start_recording_sink", start_args("stalled"))) std::abort();
  }
  // Every 3 s of writing the writer records its progress in the manifest:
  // with the manifest lock held here, the chunk sent after that stops it
  // there, and every later one waits in its channel.
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard lock(video::manifest_lock());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  if (!h.call("append_recording_sink", Body(Bytes(kMiB, 0x5a)))) std::abort();
  std::vector<double> ms;
  for (auto _ : state) {
    Body body(Bytes(kMiB, 0x5a));
    auto began = Clock::now();
    auto r = h.call("append_recording_sink", std::move(body));
    auto took = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["median_ms"] = median(ms);
  std::printf("append_recording_sink, writer stalled: median %.3f ms per 1 MiB chunk (%zu calls)\n",
              median(ms), ms.size());
  release.set_value();
  holder.join();
  {
    QuietStdout quiet;
    (void)h.call("abort_recording_sink", Json{{"deleteFile", true}});
  }
}
BENCHMARK(BM_AppendWhileWriterStalled)
    ->Iterations(256)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Seconds to write 1 GiB through the sink, final flush included, then the
// file is removed. Each round records under a name of its own: a finished
// capture stays listed in the manifest, and no sink starts over a listed one.
double sink_gib_seconds(Harness& h) {
  static int round = 0;
  const std::string name = "throughput-" + std::to_string(round++);
  std::vector<Bytes> chunks(1024, Bytes(kMiB));
  for (std::size_t i = 0; i < chunks.size(); ++i) std::fill(chunks[i].begin(), chunks[i].end(), i);
  QuietStdout quiet;
  auto began = Clock::now();
  if (!h.call("start_recording_sink", start_args(name))) std::abort();
  for (auto& c : chunks)
    if (!h.call("append_recording_sink", Body(std::move(c)))) std::abort();
  if (!h.call("finalize_recording_sink", Json::object())) std::abort();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  fs::remove(recordings() / (name + ".webm"));
  return seconds;
}

double dd_gib_seconds() {
  auto began = Clock::now();
  auto out = process::run("/bin/dd", {"if=/dev/zero", "of=" + (recordings() / "dd.bin").string(),
                                      "bs=1M", "count=1024", "conv=fsync"});
  if (!out || out->exit_code != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

void BM_SinkThroughput1GiB(benchmark::State& state) {
  Harness h;
  std::vector<double> sink, dd;
  for (auto _ : state) {
    // One round of each warms the file system up and is not counted.
    sink_gib_seconds(h);
    dd_gib_seconds();
    fs::remove(recordings() / "dd.bin");
    for (int round = 0; round < 7; ++round) {
      sink.push_back(sink_gib_seconds(h));
      dd.push_back(dd_gib_seconds());
      fs::remove(recordings() / "dd.bin");
      std::printf("  round %d: sink %.2f s, dd %.2f s\n", round + 1, sink.back(), dd.back());
    }
  }
  std::vector<double> pair_ratios;
  for (std::size_t i = 0; i < sink.size(); ++i) pair_ratios.push_back(dd[i] / sink[i]);
  double sink_mb = 1024 / median(sink);
  double dd_mb = 1024 / median(dd);
  state.counters["sink_MiB_s"] = sink_mb;
  state.counters["dd_MiB_s"] = dd_mb;
  state.counters["ratio"] = sink_mb / dd_mb;
  std::printf(
      "1 GiB, flushed: sink %.0f MiB/s, dd bs=1M conv=fsync %.0f MiB/s, ratio of medians %.2f, "
      "median of pair ratios %.2f, best against best %.2f (7 interleaved pairs)\n",
      sink_mb, dd_mb, sink_mb / dd_mb, median(pair_ratios),
      *std::min_element(dd.begin(), dd.end()) / *std::min_element(sink.begin(), sink.end()));
}
BENCHMARK(BM_SinkThroughput1GiB)->Iterations(1)->Unit(benchmark::kSecond);

fs::path five_minute_webm() {
  fs::path path = recordings() / "five-minutes.webm";
  if (fs::exists(path)) return path;
  auto out = process::run(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-loglevel", "error",     "-y",
       "-f",           "lavfi",     "-i",        "testsrc2=size=320x180:rate=15",
       "-f",           "lavfi",     "-i",        "sine=frequency=440:sample_rate=48000",
       "-t",           "300",       "-c:v",      "libvpx-vp9",
       "-deadline",    "realtime",  "-cpu-used", "8",
       "-row-mt",      "1",         "-c:a",      "libopus",
       path.string()});
  if (!out || out->exit_code != 0) std::abort();
  return path;
}

void BM_StreamCopyCombine5Min(benchmark::State& state) {
  fs::path webm = five_minute_webm();
  auto ffmpeg = video::locate_ffmpeg();
  if (!ffmpeg) std::abort();
  AppHandle app(nullptr, std::make_shared<ManagedState>());
  std::vector<double> ours, plain, ratios;
  for (auto _ : state) {
    for (int pair = 0; pair < 10; ++pair) {
      auto began = Clock::now();
      {
        QuietStdout quiet;
        auto r = video::combine_recording_files(
            app, {webm.string(), webm.string(), "combined", 300.0, true});
        if (!r) std::abort();
      }
      ours.push_back(std::chrono::duration<double>(Clock::now() - began).count());
      fs::path out = recordings() / "plain.mp4";
      began = Clock::now();
      auto p = process::run(*ffmpeg, {"-nostats", "-progress", "pipe:1", "-i", webm.string(), "-c",
                                      "copy", "-movflags", "+faststart", "-y", out.string()});
      if (!p || p->exit_code != 0) std::abort();
      plain.push_back(std::chrono::duration<double>(Clock::now() - began).count());
      ratios.push_back(ours.back() / plain.back());
    }
  }
  state.counters["ours_ms"] = median(ours) * 1000;
  state.counters["plain_ms"] = median(plain) * 1000;
  state.counters["ratio"] = median(ours) / median(plain);
  std::printf(
      "stream-copy combine of a 5-minute WebM: ours %.1f ms, plain ffmpeg %.1f ms, "
      "ratio of medians %.3f, median of pair ratios %.3f (10 pairs)\n",
      median(ours) * 1000, median(plain) * 1000, median(ours) / median(plain), median(ratios));
}
BENCHMARK(BM_StreamCopyCombine5Min)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_home();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_home());
  return 0;
}
