// The context thread of start-up: its stack and how a failure there ends
// the process.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/run.h"
#include "core/panic.h"
#include "shell/shell.h"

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

TEST(ContextThread, ABuildBegunEarlyGoesOnBesideTheCaller) {
  // The build waits for the caller: it can only finish if the caller goes
  // on while it runs.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  ContextBuild build([released] {
    released.wait();
    shell::AppContext c;
    c.config.product_name = "beside";
    return c;
  });
  EXPECT_FALSE(build.joined());
  go.set_value();
  EXPECT_EQ(build.join().config.product_name, "beside");
  EXPECT_TRUE(build.joined());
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
    // Begun early, with the caller busy elsewhere and never joining: the
    // failure itself ends the process (0 only past a generous bound).
    EXPECT_EXIT(
        {
          ContextBuild build(r.build);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::_Exit(0);
        },
        testing::ExitedWithCode(101),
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

// The start's threads use D-Bus at once. GLib deadlocks when one thread
// registers a type that has interfaces while another, inside a class's first
// initialisation, asks for that type; so the types they share are registered
// on the caller's thread before the first of them starts. In a process of
// its own, where GIO has registered nothing yet.
TEST(StartThreadsDeathTest, TheDBusTypesAreRegisteredBeforeTheBusThreadStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (g_type_from_name("GDBusConnection") != 0 || g_type_from_name("GDBusProxy") != 0)
          std::_Exit(2);
        shell::connect_session_bus_ahead();
        const bool registered =
            g_type_from_name("GDBusConnection") != 0 && g_type_from_name("GDBusProxy") != 0;
        std::_Exit(registered ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qxr
