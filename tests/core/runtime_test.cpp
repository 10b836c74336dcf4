/*
 * Exercises the qxr::rt run-time. It covers the shared task and blocking pools with their results,
 * thread names and idle wait, a standalone Pool with a thread bound and a pluggable thread
 * starter, a reader-writer lock that holds back readers for a waiting writer, a semaphore that
 * serves waiters in arrival order, a one-shot channel, a closable queue, named threads with a
 * stack size, and a mutex poisoned by a throwing holder. Starter fakes thread-start refusals and
 * GatedTasks holds tasks at a gate, so the tests can see how many threads run at once.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fixtures/time_scale.h"

namespace qxr {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `ready` holds; the run-time has no other way to say
// that a thread has reached a wait.
template <class F>
bool eventually(F ready) {
  // 2000 tries with a 1 ms sleep between them give a bound of at least two seconds, with one last
  // check after the loop.
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return ready();
}

std::string thread_name() {
  char name[32] = {};
  // The system name holds at most 15 bytes plus the terminator, so 32 bytes is enough.
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(RuntimePools, GrowRatherThanDeadlockWhenTasksWaitForEachOther) {
  // More tasks than any core count, none of which can finish until all of
  // them have started.
  for (bool blocking : {false, true}) {
    constexpr int kTasks = 64;
    // No task gets past the latch until all 64 have arrived, so a pool that cannot run all 64 at
    // once never goes idle and wait_idle fails. The shared pointers keep the latch and counter
    // alive for tasks still running after the test body returns.
    auto all_started = std::make_shared<std::latch>(kTasks);
    auto finished = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kTasks; ++i) {
      rt::Task task = [all_started, finished] {
        all_started->arrive_and_wait();
        finished->fetch_add(1);
      };
      if (blocking) {
        rt::spawn_blocking(std::move(task));
      } else {
        rt::spawn(std::move(task));
      }
    }
    ASSERT_TRUE(rt::wait_idle(testing::scaled(10s))) << (blocking ? "blocking pool" : "task pool");
    EXPECT_EQ(finished->load(), kTasks);
    EXPECT_EQ(rt::pending_tasks(), 0u);
  }
}

TEST(RuntimePools, NamesResultsAndIdleWait) {
  // Worker pool threads are named "qxr-worker" and blocking pool threads "qxr-blocking";
  // run_blocking returns the task's value and rethrows its exception in the caller.
  auto name = rt::spawn_with_result([] { return thread_name(); });
  EXPECT_EQ(name.get(), "qxr-worker");
  EXPECT_EQ(rt::run_blocking([] { return thread_name(); }), "qxr-blocking");
  EXPECT_THROW(rt::run_blocking([]() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);

  // A task that queues blocking work that queues a task: idle only after all.
  auto done = std::make_shared<std::atomic<int>>(0);
  // Each hop queues the next one from inside a running task and across both pools, so done reaches
  // 1 only if wait_idle also counts work queued while it waits.
  rt::spawn([done] {
    std::this_thread::sleep_for(5ms);
    rt::spawn_blocking([done] {
      std::this_thread::sleep_for(5ms);
      rt::spawn([done] { done->fetch_add(1); });
    });
  });
  ASSERT_TRUE(rt::wait_idle(testing::scaled(10s)));
  EXPECT_EQ(done->load(), 1);
  // A task that never ends keeps the run-time busy.
  auto release = std::make_shared<std::atomic<bool>>(false);
  rt::spawn([release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(rt::wait_idle(50ms));
  release->store(true);
  EXPECT_TRUE(rt::wait_idle(testing::scaled(10s)));
}

// A thread starter for a pool under test: real detached threads, or the
// system's refusal once `allowed` starts have been made (a task or
// address-space limit), as an error or as the exception std::thread throws.
struct Starter {
  // Each attempt lowers allowed. fetch_sub returns the value before the decrement, so with allowed
  // at 1 the first start goes ahead and every later one is refused. tried counts refused attempts
  // as well.
  enum class Refusal { Error, Exception };
  explicit Starter(int allowed_starts, Refusal how = Refusal::Error)
      : allowed(allowed_starts), refusal(how) {}
  rt::ThreadStarter get() {
    // The lambda keeps a pointer to this Starter, so the Starter must outlive any pool that uses
    // it; in each test it is declared before the pool.
    return [this](const std::string& name, rt::Task body) -> Status {
      tried.fetch_add(1);
      if (allowed.fetch_sub(1) <= 0) {
        if (refusal == Refusal::Exception)
          throw std::system_error(EAGAIN, std::generic_category(), "thread not started");
        // The text follows the "(os error N)" form of the system errors.
        return Err("Resource temporarily unavailable (os error 11)");
      }
      auto thread = rt::Thread::spawn(name, std::move(body));
      if (!thread) return Err(thread.error().message());
      // The starter returns only a Status, so the thread is detached and no handle is kept.
      thread->detach();
      return {};
    };
  }
  std::atomic<int> allowed;
  std::atomic<int> tried{0};
  Refusal refusal;
};

// Tasks that wait on one gate, counting how many run at once.
struct GatedTasks {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, finished = 0;
  std::vector<int> order;

  rt::Task task(int n) {
    // Each task records its number and raises running and the peak in most before it blocks.
    // Waiting on a predicate also lets a task that arrives after release pass straight through.
    return [this, n] {
      std::unique_lock lock(m);
      order.push_back(n);
      most = std::max(most, ++running);
      cv.wait(lock, [&] { return open; });
      --running;
      ++finished;
    };
  }
  void release() {
    {
      // open is set under the lock before the notify, so a waiter that checks the predicate cannot
      // miss the change.
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  int now_running() {
    std::lock_guard lock(m);
    return running;
  }
};

TEST(RuntimePool, StartsAtMostItsBoundAndQueuesTheRest) {
  Starter starter(1000);
  GatedTasks gated;
  {
    // Three threads is the bound here. Ten gated tasks show that exactly three starts are tried
    // and the other seven tasks wait in the queue.
    rt::Pool pool({"qxr-test-pool", 0, 3, 10s, starter.get()});
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.submit(gated.task(i)));
    ASSERT_TRUE(eventually([&] { return gated.now_running() == 3; }));
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(starter.tried.load(), 3);
    // pending counts running tasks as well as queued ones: 3 running plus 7 queued gives 10.
    EXPECT_EQ(pool.pending(), 10u);
    // Pool::wait_idle takes an absolute deadline, unlike rt::wait_idle, which takes a duration.
    EXPECT_FALSE(pool.wait_idle(std::chrono::steady_clock::now() + 20ms));
    gated.release();
    ASSERT_TRUE(pool.wait_idle(std::chrono::steady_clock::now() + testing::scaled(10s)));
    EXPECT_EQ(pool.pending(), 0u);
  }  // the pool ends its threads
  // These fields are read without the lock because the pool's threads have ended at the close of
  // the scope above.
  EXPECT_EQ(gated.finished, 10);
  EXPECT_EQ(gated.most, 3);
  EXPECT_EQ(gated.order.size(), 10u);
}

TEST(RuntimePool, AThreadThatCannotStartLeavesTheTaskToTheRunningOnes) {
  for (auto how : {Starter::Refusal::Error, Starter::Refusal::Exception}) {
    SCOPED_TRACE(how == Starter::Refusal::Error ? "error" : "exception");
    // Each of the five submits tries a start, because the single thread is held at the gate. The
    // refusal, whether an error or an exception, must not fail the submit; the queued tasks then
    // run one at a time, in FIFO order, on that thread.
    Starter starter(1, how);  // one thread, then every start fails
    GatedTasks gated;
    {
      rt::Pool pool({"qxr-test-pool", 0, 8, 10s, starter.get()});
      for (int i = 0; i < 5; ++i) {
        // The error set here stays visible if submit throws and never assigns a result.
        Status queued = Err("not called");
        EXPECT_NO_THROW(queued = pool.submit(gated.task(i)));
        EXPECT_TRUE(queued) << queued.error().message();
      }
      EXPECT_EQ(starter.tried.load(), 5);
      EXPECT_EQ(pool.threads(), 1u);
      EXPECT_EQ(pool.pending(), 5u);
      gated.release();
      ASSERT_TRUE(pool.wait_idle(std::chrono::steady_clock::now() + testing::scaled(10s)));
      EXPECT_EQ(pool.pending(), 0u);
    }
    EXPECT_EQ(gated.finished, 5);
    EXPECT_EQ(gated.most, 1);
    EXPECT_EQ(gated.order, (std::vector<int>{0, 1, 2, 3, 4}));  // in the order queued
  }
}

TEST(RuntimePool, WithNoThreadAtAllTheTaskIsDroppedWithTheError) {
  for (auto how : {Starter::Refusal::Error, Starter::Refusal::Exception}) {
    // With no start allowed and no thread running, the refusal is returned and the task dropped.
    // For the exception, the message is system_error's what(): the given text, ": ", and the
    // category's text.
    Starter starter(0, how);
    rt::Pool pool({"qxr-test-pool", 2, 8, 10s, starter.get()});
    auto held = std::make_shared<int>(0);  // released with the task
    bool ran = false;
    Status queued;
    EXPECT_NO_THROW(queued = pool.submit([held, &ran] { ran = true; }));
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().message(),
              how == Starter::Refusal::Error
                  ? "Resource temporarily unavailable (os error 11)"
                  : "thread not started: Resource temporarily unavailable");
    // A count of 1 shows the pool has already destroyed the task and the copy of held it captured.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.pending(), 0u);
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_TRUE(pool.wait_idle(std::chrono::steady_clock::now()));
    // A later start that succeeds serves the pool again.
    starter.allowed = 1;
    std::atomic<bool> later{false};
    ASSERT_TRUE(pool.submit([&later] { later = true; }));
    ASSERT_TRUE(pool.wait_idle(std::chrono::steady_clock::now() + testing::scaled(10s)));
    EXPECT_TRUE(later.load());
  }
}

TEST(RuntimeRwLock, WaitingWriterHoldsBackLaterReaders) {
  rt::RawRwLock lock;
  std::mutex log_m;
  std::vector<std::string> log;
  auto note = [&](std::string s) {
    std::lock_guard g(log_m);
    log.push_back(std::move(s));
  };

  // A writer waits behind this reader. A reader that comes later must queue behind the writer
  // rather than share with the first reader, so the log reads writer then reader.
  lock.lock_shared();  // the first reader
  std::thread writer([&] {
    lock.lock();
    note("writer");
    lock.unlock();
  });
  // The reader is started only after the writer is known to be blocked in lock().
  ASSERT_TRUE(eventually([&] { return lock.waiting_writers() == 1; }));
  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    lock.lock_shared();
    reader_in = true;
    note("reader");
    lock.unlock_shared();
  });
  // The 20 ms window can only show that the reader did not get in during that time.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(reader_in.load()) << "a later reader passed a waiting writer";
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(log, (std::vector<std::string>{"writer", "reader"}));
}

TEST(RuntimeRwLock, ReadersShareAndWritersExclude) {
  rt::RwLock<int> value(0);
  {
    auto a = value.read();
    // Two read guards held at once in one thread would deadlock if reads excluded each other.
    auto b = value.read();  // a second reader does not wait for the first
    EXPECT_EQ(*a + *b, 0);
  }
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          auto w = value.write();
          // The read and the write are separate steps, so overlapping writers would lose
          // increments: 4 writer threads × 2000 rounds must give exactly 8000.
          int before = *w;
          *w = before + 1;
        } else {
          auto r = value.read();
          // The value only grows from 0, so a negative read marks a corrupted value.
          if (*r < 0) torn = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(*value.read(), kThreads / 2 * kRounds);
}

TEST(RuntimeSemaphore, ServesWaitersInArrivalOrder) {
  rt::Semaphore sem(1);
  auto held = sem.acquire();
  EXPECT_FALSE(sem.try_acquire());
  std::mutex order_m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      auto permit = sem.acquire();
      std::lock_guard g(order_m);
      order.push_back(i);
    });
    // Each waiter is started only after the previous one is counted as waiting, which fixes the
    // arrival order at 0 through 5.
    ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // A try while others wait does not jump the queue, even with a permit free.
  held.release();
  // Each waiter's permit is released as its lambda ends, handing the permit to the next one in
  // line.
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(RuntimeSemaphore, TryAcquireDoesNotPassAQueuedWaiter) {
  rt::Semaphore sem(1);
  auto held = sem.acquire();
  std::atomic<bool> let_go{false};
  std::thread waiter([&] {
    auto p = sem.acquire();
    while (!let_go.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  // After the move, held owns nothing, so its release leaves available at 0.
  rt::Semaphore::Permit moved = std::move(held);
  held.release();  // a moved-from permit holds nothing
  EXPECT_EQ(sem.available(), 0u);
  moved.release();
  // The freed permit belongs to the queued waiter, taken or not yet.
  EXPECT_FALSE(sem.try_acquire());
  let_go = true;
  waiter.join();
  // The waiter's permit is released when its lambda ends, so the permit is free again.
  EXPECT_TRUE(sem.try_acquire());
}

TEST(RuntimeOneShot, DeliversOnceAndReportsADroppedSender) {
  {
    auto [tx, rx] = rt::oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("v")); });
    // recv blocks until the sender thread has sent; the value is handed out only once.
    EXPECT_EQ(rx.recv(), "v");
    EXPECT_EQ(rx.recv(), std::nullopt);  // handed out once
    t.join();
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    EXPECT_FALSE(rx.ready());
    // With the sender still alive, the timed receive ends empty.
    EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
    { auto gone = std::move(tx); }
    // Once the sender is destroyed, the receiver is ready and recv returns nullopt instead of
    // blocking.
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
  {
    // A sender replaced by assignment closes its own channel.
    auto [tx1, rx1] = rt::oneshot<int>();
    auto [tx2, rx2] = rt::oneshot<int>();
    // The assignment closes rx1's channel, and tx1 then feeds rx2; the second send fails because
    // the channel takes one value.
    tx1 = std::move(tx2);
    EXPECT_TRUE(rx1.ready());
    EXPECT_EQ(rx1.recv_for(1s), std::nullopt);
    EXPECT_TRUE(tx1.send(7));
    EXPECT_FALSE(tx1.send(8));
    EXPECT_EQ(rx2.recv(), 7);
  }
}

TEST(RuntimeQueue, ManyProducersAndClose) {
  rt::Queue<int> q;
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // Values are p*500 + i, so value / 500 identifies the producer, and one producer's values
      // must arrive in increasing order.
      for (int i = 0; i < kEach; ++i) q.push(p * kEach + i);
    });
  std::vector<int> last(kProducers, -1);
  int received = 0;
  while (received < kProducers * kEach) {
    auto v = q.pop();
    ASSERT_TRUE(v);
    int p = *v / kEach;
    EXPECT_GT(*v, last[p]) << "items of one producer out of order";
    last[p] = *v;
    ++received;
  }
  for (auto& t : producers) t.join();
  q.push(1);
  q.close();
  q.push(2);  // after the close: dropped
  // An item pushed before the close is still delivered; once the queue is drained, both pop and
  // pop_for return nullopt.
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.pop_for(1ms), std::nullopt);
}

TEST(RuntimeThread, NameAndStackSize) {
  std::string seen_name;
  std::size_t stack = 0;
  auto t = rt::Thread::spawn(
      "qxr-context-with-a-long-name",
      [&] {
        seen_name = thread_name();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      8 * 1024 * 1024);
  ASSERT_TRUE(t) << t.error().message();
  t->join();
  EXPECT_FALSE(t->joinable());
  EXPECT_EQ(seen_name, "qxr-context-wit");  // the system keeps 15 bytes
  EXPECT_GE(stack, 8u * 1024 * 1024);

  auto tiny = rt::Thread::spawn(
      "tiny", [] {}, 1);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(), "Invalid argument (os error 22)");
}

// A guard destroyed by an exception poisons the mutex, but later locks still succeed, report
// poisoned(), and see the value written before the throw.
TEST(RuntimeMutex, PoisonedByAHolderThatThrows) {
  rt::Mutex<int> m(1);
  try {
    auto g = m.lock();
    *g = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

}  // namespace
}  // namespace qxr
