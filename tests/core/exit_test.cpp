#include "core/exit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace qxr {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Volatile so the stores, never read, stay.
volatile int unguarded = 0;

// Two threads write the same int with nothing ordering them.
void race() {
  std::thread other([] { unguarded = 1; });
  unguarded = 2;
  other.join();
}

TEST(ExitAtOnceDeathTest, EndsWithTheStatusUnlessARaceWasReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With halt_on_error off a report leaves the process running, and
  // ThreadSanitizer's own check of the count would run at exit, which
  // _Exit skips. The report goes to the error stream the test reads.
  const char* options = std::getenv("TSAN_OPTIONS");
  const std::string lenient =
      std::string(options ? options : "") + ":halt_on_error=0:log_path=stderr";
  setenv("TSAN_OPTIONS", lenient.c_str(), 1);
  struct Row {
    const char* what;
    bool racy;
    int status;
    int expected;
  };
  const Row rows[] = {
      {"quiet, 0", false, 0, 0},
      {"quiet, 3", false, 3, 3},
      // The races run only where ThreadSanitizer watches them.
      {"race, 0", true, 0, 66},
      {"race, 3", true, 3, 3},
  };
  for (const auto& r : rows) {
    if (r.racy && !kThreadSanitizer) continue;
    SCOPED_TRACE(r.what);
    EXPECT_EXIT(
        {
          if (r.racy) race();
          exit_at_once(r.status);
        },
        testing::ExitedWithCode(r.expected), r.racy ? "ThreadSanitizer: data race" : "");
  }
}

}  // namespace
}  // namespace qxr
