// The run-time: a task pool, a blocking pool, locks, channels and named
// threads. Tasks may block (on a lock, a semaphore, a child process): both
// pools start another thread whenever work waits and no thread is idle, up
// to a bound, and retire threads that stay idle. Beyond the bound tasks
// wait in the pool's queue, so a task must never wait for one queued after
// it (a lock's holder, a gate's exchange, a writer's reply are always
// running already).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace qxr::rt {

// A move-only callable with no arguments and no result.
class Task {
 public:
  Task() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT
  void operator()() { impl_->call(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Threads each pool keeps at most; further tasks wait for one of them.
inline constexpr std::size_t kMaxWorkerThreads = 512;
inline constexpr std::size_t kMaxBlockingThreads = 512;

// Runs a task on the worker pool. Never throws: a thread that cannot be
// started leaves the task queued for the pool's running threads; with none
// running, the task is dropped unrun (what it holds is released, so a
// command's reply answers its error).
void spawn(Task task);
// As spawn, with the pool's refusal: the system's error text when the task
// was dropped unrun.
Status try_spawn(Task task);
// Runs blocking work (file and process work) on the blocking pool, as spawn.
void spawn_blocking(Task task);
Status try_spawn_blocking(Task task);

// Both, with the task's result as a future.
template <class F>
auto spawn_with_result(F f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  spawn([f = std::move(f), promise]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

// Runs `f` on the blocking pool and waits for its result. When the pool
// can take no task (no thread of its own and none can be started), `f`
// runs on the calling thread instead.
template <class F>
auto run_blocking(F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::promise<R> promise;
  auto future = promise.get_future();
  auto body = [&]() {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        promise.set_value();
      } else {
        promise.set_value(f());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  };
  if (!try_spawn_blocking([&body] { body(); })) body();
  return future.get();
}

// The text of a task's failure, as its future rethrows it: the exception's
// what(), or "task panicked" for anything that is not a std::exception.
std::string task_failure_text(const std::exception_ptr& e);

// Waits until no task of either pool is queued or running, or `timeout`
// passes. Answers true when idle.
bool wait_idle(std::chrono::milliseconds timeout);
// Tasks queued or running on both pools.
std::size_t pending_tasks();

// Starts `body` on a new detached thread named `name`; fails with the
// system's error text.
using ThreadStarter = std::function<Status(const std::string& name, Task body)>;

// A pool of detached threads that keeps `core` of them and starts another
// whenever a task is queued while no thread is idle, as long as fewer than
// `max_threads` are alive; threads above `core` end after `linger` without
// work. Tasks run in the order they were queued. The two pools of spawn and
// spawn_blocking are two of these, living for the process.
class Pool {
 public:
  struct Options {
    std::string name;
    std::size_t core = 0;
    std::size_t max_threads = 1;
    std::chrono::milliseconds linger{10000};
    ThreadStarter start;  // rt::Thread::spawn, detached, when empty
  };
  explicit Pool(Options options);
  // Waits for the queue to empty and every thread to end.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a task. A thread that cannot be started leaves it queued for the
  // running threads; when none runs, every queued task is dropped unrun and
  // the starter's error is the answer.
  Status submit(Task task);
  // Tasks queued or running.
  std::size_t pending();
  // Threads alive, counting one being started.
  std::size_t threads();
  // Waits until no task is queued or running; false when `deadline` came
  // first.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------
// Locks

// A mutual-exclusion lock around a value. A holder that leaves by an
// exception poisons it; later guards report `poisoned()` and still give
// access, so each caller decides whether that is an error.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Mutex& m) : m_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}  // NOLINT
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (m_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        m_->poisoned_.store(true);
    }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }
    // True when an earlier holder left by an exception.
    bool poisoned() const { return m_->poisoned_.load(); }

   private:
    Mutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(); }
  // Marks the lock as poisoned (for tests and for holders that fail without
  // an exception).
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A read-write lock that prefers writers: once a writer waits, later readers
// wait behind it. Not reentrant.
class RawRwLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  // Writers waiting for the lock.
  int waiting_writers();

 private:
  std::mutex m_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;          // readers holding the lock
  int writers_waiting_ = 0;  // writers queued
  bool writer_ = false;      // a writer holds the lock
};

template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(RwLock& l) : l_(&l) { l_->raw_.lock_shared(); }
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (l_ != nullptr) l_->raw_.unlock_shared();
    }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }

   private:
    RwLock* l_;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(RwLock& l) : l_(&l) { l_->raw_.lock(); }
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (l_ != nullptr) l_->raw_.unlock();
    }
    T& operator*() { return l_->value_; }
    T* operator->() { return &l_->value_; }

   private:
    RwLock* l_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  ReadGuard read() { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }

 private:
  RawRwLock raw_;
  T value_{};
};

// A counting semaphore that serves waiters in arrival order.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_ != nullptr) std::exchange(s_, nullptr)->release();
    }

   private:
    Semaphore* s_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Permit acquire();
  std::optional<Permit> try_acquire();
  std::size_t available();
  // Callers waiting in acquire.
  std::size_t waiting();

 private:
  void release();
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t available_;
  std::uint64_t next_ticket_ = 0;  // handed to the next waiter
  std::uint64_t serving_ = 0;      // the ticket allowed to take a permit
};

// ---------------------------------------------------------------------------
// Channels

namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;  // the sender sent or was dropped
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  // The sender given up by the assignment closes its channel, so its
  // receiver does not wait for ever.
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }
  // Sends the value; false when it was already sent.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->m);
      if (s_->closed) return false;
      s_->value = std::move(value);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
    return true;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  // The value, or nothing when the sender was dropped without sending. The
  // value is handed out once; a later recv answers nothing.
  std::optional<T> recv() {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->closed; });
    return std::exchange(s_->value, std::nullopt);
  }
  // As recv, waiting at most `timeout`; nothing on time-out as well.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->m);
    if (!s_->cv.wait_for(lock, timeout, [&] { return s_->closed; })) return std::nullopt;
    return std::exchange(s_->value, std::nullopt);
  }
  // True once the sender sent or was dropped.
  bool ready() {
    std::lock_guard lock(s_->m);
    return s_->closed;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// An unbounded multi-producer queue. Closing wakes every receiver; items
// queued before the close are still received.
template <class T>
class Queue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(m_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  std::optional<T> pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take();
  }
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return take();
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(m_);
    return take();
  }
  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(m_);
    return closed_;
  }
  std::size_t size() {
    std::lock_guard lock(m_);
    return items_.size();
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// Named threads

// A joinable native thread with a name (visible to ps and debuggers, at most
// 15 bytes kept) and, optionally, a chosen stack size.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept : handle_(std::exchange(o.handle_, 0)) {}
  Thread& operator=(Thread&& o) noexcept;
  ~Thread();  // detaches a thread that was neither joined nor detached

  // Starts `body` on a new thread. Fails with the system error text.
  static Result<Thread> spawn(std::string name, Task body, std::size_t stack_size = 0);

  bool joinable() const { return handle_ != 0; }
  // Waits for the thread to end.
  void join();
  void detach();

 private:
  explicit Thread(unsigned long handle) : handle_(handle) {}
  unsigned long handle_ = 0;  // pthread_t
};

// Names the calling thread.
void set_current_thread_name(const std::string& name);

}  // namespace qxr::rt
