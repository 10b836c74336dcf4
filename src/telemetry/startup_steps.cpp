#include "telemetry/startup_steps.h"

#include <chrono>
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

struct Steps {
  std::mutex m;  // guards everything below
  Clock::time_point start = process_start();
  bool logging = false;
  std::vector<std::pair<std::string_view, double>> held;
};

Steps& steps() {
  static Steps* s = new Steps();  // marks may come from any thread until the end
  return *s;
}

void log_step(std::string_view step, double ms) {
  QXR_LOG(log::Level::Debug, kTarget, "start-up step", {"step", std::string(step)},
          {"ms", static_cast<double>(static_cast<long long>(ms * 10)) / 10});
}

}  // namespace

void mark_startup_step(std::string_view step) {
  Steps& s = steps();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s.start).count();
  std::lock_guard lock(s.m);
  if (s.logging)
    log_step(step, ms);
  else
    s.held.emplace_back(step, ms);
}

void flush_startup_steps() {
  Steps& s = steps();
  std::lock_guard lock(s.m);
  s.logging = true;
  for (const auto& [step, ms] : s.held) log_step(step, ms);
  s.held.clear();
}

}  // namespace qxr::telemetry
