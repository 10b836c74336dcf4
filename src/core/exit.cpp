#include "core/exit.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define QXR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QXR_LEAK_CHECK 1
#endif
#endif

#ifdef QXR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace qxr {

void exit_at_once(int status) {
#ifdef QXR_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0 && status == 0) status = 23;
#endif
  std::_Exit(status);
}

}  // namespace qxr
