#include "telemetry/startup_steps.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/log.h"

namespace qxr::telemetry {
namespace {

constexpr const char* kTarget = "app_lib::startup";

using Clock = std::chrono::steady_clock;

// When the kernel started this process, on the steady clock: the boot-time
// clock now, less the process's start time since boot (/proc/self/stat,
// field 22, in clock ticks).
Clock::time_point process_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return Clock::now();
  // Fields after the command name start at field 3 (state).
  const char* p = stat.c_str() + close + 2;
  for (int field = 3; field < 22 && *p != '\0'; ++field) {
    while (*p != ' ' && *p != '\0') ++p;
    while (*p == ' ') ++p;
  }
  const double start_s = std::strtod(p, nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const double since_s = static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9 - start_s;
  return Clock::now() - std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(since_s > 0 ? since_s : 0));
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
