#include "core/allocator.h"

#include <malloc.h>

namespace qxr::core {

void return_freed_memory_promptly() {
  // glibc's own defaults, held fixed: setting them ends the raising.
  constexpr int kThreshold = 128 * 1024;
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
}

}  // namespace qxr::core
