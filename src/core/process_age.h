// How long ago the kernel started this process, from /proc/self/stat.
// Header-only, so that a module loaded into another program (the start-up
// bench's GTK module) can use it without linking the program's libraries.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qxr::core {

// Milliseconds between the process's start (field 22 of /proc/self/stat,
// in clock ticks since boot) and now on the boot-time clock; 0 when the
// file cannot be read. Resolution: one clock tick (10 ms at 100 Hz) for the
// start, so figures are comparable between processes, not exact.
inline double process_age_ms() {
  char stat[1024] = {};
  std::FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return 0;
  const std::size_t n = std::fread(stat, 1, sizeof stat - 1, f);
  std::fclose(f);
  stat[n] = '\0';
  const char* close = std::strrchr(stat, ')');
  if (close == nullptr || close[1] == '\0') return 0;
  // Fields after the command name start at field 3 (state).
  const char* p = close + 2;
  for (int field = 3; field < 22 && *p != '\0'; ++field) {
    while (*p != ' ' && *p != '\0') ++p;
    while (*p == ' ') ++p;
  }
  const double start_s = std::strtod(p, nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const double since_s = static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9 - start_s;
  return since_s > 0 ? since_s * 1000 : 0;
}

}  // namespace qxr::core
