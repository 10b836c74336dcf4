#include "core/startup_gate.h"
#include "fixtures/time_scale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qxr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StartupGate, OpenUntilClosedThenHoldsUntilOpenedOrTheLimit) {
  // A process that never closes it (no window) is never held up.
  auto t0 = Clock::now();
  EXPECT_TRUE(startup_gate::wait(10s));
  EXPECT_LT(Clock::now() - t0, testing::scaled(1s));

  startup_gate::close();
  t0 = Clock::now();
  EXPECT_FALSE(startup_gate::wait(150ms)) << "closed: the limit ends the wait";
  EXPECT_GE(Clock::now() - t0, 150ms);

  // Every waiter goes once the gate opens, long before its limit.
  auto first = std::async(std::launch::async, [] { return startup_gate::wait(30s); });
  auto second = std::async(std::launch::async, [] { return startup_gate::wait(30s); });
  std::this_thread::sleep_for(100ms);
  t0 = Clock::now();
  startup_gate::open();
  EXPECT_EQ(first.wait_for(testing::scaled(5s)), std::future_status::ready);
  EXPECT_EQ(second.wait_for(testing::scaled(5s)), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(startup_gate::wait(10s)) << "stays open";
}

}  // namespace
}  // namespace qxr
