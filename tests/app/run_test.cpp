// The context thread of start-up: its stack and how a failure there ends
// the process.
#include <pthread.h>
#include <signal.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/run.h"
#include "core/panic.h"

namespace qxr {
namespace {

TEST(ContextThread, BuildsOnAThreadOfItsOwnWithAnEightMiBStack) {
  const auto caller = std::this_thread::get_id();
  std::thread::id builder;
  std::size_t stack = 0;
  shell::AppContext context = build_context_on_thread([&] {
    builder = std::this_thread::get_id();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    shell::AppContext c;
    c.config.product_name = "built";
    return c;
  });
  EXPECT_EQ(context.config.product_name, "built");
  EXPECT_NE(builder, caller);
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ContextThreadDeathTest, AFailureWhileBuildingExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* what;
    std::function<shell::AppContext()> build;
  };
  const std::vector<Row> rows = {
      {"panic", []() -> shell::AppContext { panic("version does not parse"); }},
      {"exception", []() -> shell::AppContext { throw std::runtime_error("no"); }},
      {"fatal signal",
       []() -> shell::AppContext {
         raise(SIGSEGV);
         return {};
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EXIT(build_context_on_thread(r.build), testing::ExitedWithCode(101),
                "the generated application context failed during its creation\n");
  }
}

TEST(ContextThreadDeathTest, APanicAfterTheContextIsBuiltIsAnOrdinaryCrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)build_context_on_thread([] { return shell::AppContext(); });
        panic("later");
      },
      testing::KilledBySignal(SIGABRT), "later");
}

}  // namespace
}  // namespace qxr
