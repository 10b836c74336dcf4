// A process's address space, and a limit on it that leaves room for only
// so many more thread stacks (the soft limit, which can be raised again).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qxr::testing {

// The process's address space in bytes (VmSize), or 0.
inline rlim_t address_space(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}

inline bool set_address_space_limit(pid_t pid, rlim_t bytes) {
  rlimit limit{bytes, RLIM_INFINITY};  // the soft limit, which a later call may raise again
  return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's own mappings need an address space without a limit.
inline constexpr bool kAddressSpaceLimitWorks = false;
#else
inline constexpr bool kAddressSpaceLimitWorks = true;
#endif

}  // namespace qxr::testing
