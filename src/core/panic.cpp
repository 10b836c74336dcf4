#include "core/panic.h"

#include <exception>

namespace qxr {
namespace {
thread_local PanicInfo* t_panic = nullptr;
}  // namespace

void panic(std::string message, std::source_location location) {
  // Kept for the crash handler; the process ends, so it is never freed.
  t_panic = new PanicInfo{std::move(message), location};
  std::terminate();
}

const PanicInfo* current_panic() {
  return t_panic;
}

}  // namespace qxr
