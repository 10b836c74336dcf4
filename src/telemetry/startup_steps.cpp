#include "telemetry/startup_steps.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/process_age.h"
#include "telemetry/log.h"

namespace qxr::telemetry {
namespace {

constexpr const char* kTarget = "app_lib::startup";

using Clock = std::chrono::steady_clock;

// When the kernel started this process, on the steady clock.
Clock::time_point process_start() {
  return Clock::now() - std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::milli>(core::process_age_ms()));
}

// One step: its name, the milliseconds since the process started, and the
// marking thread's milliseconds on a CPU and runnable but waiting for one
// (-1 where the system does not say); the rest of the time it was blocked.
struct Step {
  std::string_view name;
  double ms;
  double cpu_ms;
  double queued_ms;
};

struct Steps {
  std::mutex m;  // guards everything below
  Clock::time_point start = process_start();
  bool logging = false;
  std::vector<Step> held;
};

Steps& steps() {
  static Steps* s = new Steps();  // marks may come from any thread until the end
  return *s;
}

double tenths(double ms) {
  return static_cast<double>(static_cast<long long>(ms * 10)) / 10;
}

void log_step(const Step& step) {
  QXR_LOG(log::Level::Debug, kTarget, "start-up step", {"step", std::string(step.name)},
          {"ms", tenths(step.ms)}, {"cpu_ms", tenths(step.cpu_ms)},
          {"queued_ms", tenths(step.queued_ms)});
}

// The calling thread's time on a CPU and waiting in a run queue so far.
std::pair<double, double> thread_times_ms() {
  unsigned long long on_cpu = 0, queued = 0;
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "re");
  if (f == nullptr) return {-1, -1};
  const bool read = std::fscanf(f, "%llu %llu", &on_cpu, &queued) == 2;
  std::fclose(f);
  if (!read) return {-1, -1};
  return {static_cast<double>(on_cpu) / 1e6, static_cast<double>(queued) / 1e6};
}

}  // namespace

void mark_startup_step(std::string_view step) {
  Steps& s = steps();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s.start).count();
  const auto [cpu, queued] = thread_times_ms();
  const Step marked{step, ms, cpu, queued};
  std::lock_guard lock(s.m);
  if (s.logging)
    log_step(marked);
  else
    s.held.push_back(marked);
}

void flush_startup_steps() {
  Steps& s = steps();
  std::lock_guard lock(s.m);
  s.logging = true;
  for (const auto& step : s.held) log_step(step);
  s.held.clear();
}

}  // namespace qxr::telemetry
