#include "core/exit.h"

#include <atomic>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define QXR_LEAK_CHECK 1
#elif defined(__SANITIZE_THREAD__)
#define QXR_RACE_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QXR_LEAK_CHECK 1
#elif __has_feature(thread_sanitizer)
#define QXR_RACE_CHECK 1
#endif
#endif

#ifdef QXR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#ifdef QXR_RACE_CHECK
namespace {
std::atomic<int> race_reports{0};
}  // namespace

// ThreadSanitizer calls this after each report it prints (not for the
// suppressed ones). Its own check of the count runs at exit, which _Exit
// skips.
extern "C" void __tsan_on_report(const void*) {
  race_reports.fetch_add(1, std::memory_order_relaxed);
}
#endif

namespace qxr {

void exit_at_once(int status) {
#ifdef QXR_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0 && status == 0) status = 23;
#endif
#ifdef QXR_RACE_CHECK
  if (race_reports.load(std::memory_order_relaxed) != 0 && status == 0) status = 66;
#endif
  std::_Exit(status);
}

}  // namespace qxr
