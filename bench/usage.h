// What a benchmark reads of its own process and of the machine beside its
// figures: CPU time and wake-ups (getrusage) and the load average.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace qxr::bench {

// CPU seconds (user and system) of the whole process, threads that have
// ended included (RUSAGE_SELF), or of the calling thread (RUSAGE_THREAD).
inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Voluntary context switches, as cpu_seconds: the wake-ups of what waits,
// which the machine's load does not change.
inline long wakeups(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_nvcsw;
}

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace qxr::bench
