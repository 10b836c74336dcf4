// The cost of a log call: one the filter drops, and one that is written to
// the console (/dev/null) while the file writer is stalled, so that its
// queue fills and then drops. Neither may wait for the file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "telemetry/logging.h"
#include "telemetry/report_client.h"

namespace {

using namespace qxr;

// Holds the writer thread inside its first write for the whole run.
class StalledSink final : public log::LineSink {
 public:
  void write(time::TimePoint, std::string_view) override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [] { return false; });
  }
  void flush() override {}

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

void install_once() {
  static bool installed = [] {
    log::LoggerConfig config;
    config.filter = log::Filter::parse_or_default(std::nullopt);
    config.console = std::fopen("/dev/null", "w");
    config.colour = true;
    config.file = std::make_shared<log::BackgroundWriter>(std::make_unique<StalledSink>());
    config.bridge = report::bridge_log_record;
    return log::install_logger(std::make_unique<log::Logger>(std::move(config)));
  }();
  (void)installed;
}

void BM_DroppedCall(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    QXR_LOG(log::Level::Debug, "app_lib::services::upload", "chunk sent", {"bytes", 65536});
  }
}
BENCHMARK(BM_DroppedCall);

void BM_DroppedInfoOfOtherModule(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    QXR_LOG(log::Level::Info, "app_lib", "video recorder initialized");
  }
}
BENCHMARK(BM_DroppedInfoOfOtherModule);

// Per-call times of written events; the queue holds 128,000 lines, so the
// run covers both queued and dropped lines.
void BM_WrittenWhileFileStalled(benchmark::State& state) {
  install_once();
  std::vector<double> ns;
  ns.reserve(400'000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    QXR_LOG(log::Level::Warn, "app_lib::services::summary", "summary slow", {"seconds", 12},
            {"file", "a.webm"});
    auto t1 = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity())
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["median_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
    state.counters["calls"] = static_cast<double>(ns.size());
  }
}
BENCHMARK(BM_WrittenWhileFileStalled)->Iterations(300'000);

}  // namespace

BENCHMARK_MAIN();
