#include "core/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <vector>

#include "core/text.h"

namespace qxr::rt {
namespace {

using namespace std::chrono_literals;

// A stack of the calling thread's own for signal handlers, while it lives:
// a thread that overflows its stack still reaches the crash handler.
class AltStack {
 public:
  AltStack() : memory_(std::malloc(kSize)) {
    if (memory_ == nullptr) return;
    stack_t ss{};
    ss.ss_sp = memory_;
    ss.ss_size = kSize;
    if (sigaltstack(&ss, nullptr) != 0) {
      std::free(memory_);
      memory_ = nullptr;
    }
  }
  ~AltStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory_);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  static constexpr std::size_t kSize = 64 * 1024;
  void* memory_;
};

// A pool that keeps `core` threads and starts another whenever a task is
// queued while no thread is idle. Threads above `core` end after `linger`
// without work. Workers are detached; the pool lives for the process.
class GrowingPool {
 public:
  GrowingPool(std::string name, std::size_t core, std::chrono::milliseconds linger)
      : name_(std::move(name)), core_(core), linger_(linger) {}

  void submit(Task task) {
    bool start = false;
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(task));
      ++pending_;
      if (idle_ < queue_.size()) {
        start = true;
        ++threads_;
      }
    }
    if (start) {
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  std::size_t pending() {
    std::lock_guard lock(m_);
    return pending_;
  }

  bool wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_);
    return idle_cv_.wait_until(lock, deadline, [&] { return pending_ == 0; });
  }

 private:
  void work() {
    AltStack alt_stack;
    set_current_thread_name(name_);
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, linger_, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        if (threads_ > core_) break;
        continue;
      }
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();  // an exception escaping a task is an unrecoverable error
      task = Task();
      lock.lock();
      if (--pending_ == 0) idle_cv_.notify_all();
    }
    --threads_;
  }

  const std::string name_;
  const std::size_t core_;
  const std::chrono::milliseconds linger_;
  std::mutex m_;
  std::condition_variable cv_;       // work queued
  std::condition_variable idle_cv_;  // pending_ reached zero
  std::deque<Task> queue_;
  std::size_t idle_ = 0;     // threads waiting for work
  std::size_t threads_ = 0;  // threads alive
  std::size_t pending_ = 0;  // tasks queued or running
};

GrowingPool& workers() {
  static auto* pool =
      new GrowingPool("qxr-worker", std::max(2u, std::thread::hardware_concurrency()), 30s);
  return *pool;
}

GrowingPool& blockers() {
  static auto* pool = new GrowingPool("qxr-blocking", 0, 10s);
  return *pool;
}

}  // namespace

void spawn(Task task) {
  workers().submit(std::move(task));
}
void spawn_blocking(Task task) {
  blockers().submit(std::move(task));
}

std::string task_failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "task panicked";
  }
}

bool wait_idle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A task may queue blocking work and the other way round: repeat until
  // both are idle at the same look.
  for (;;) {
    if (!workers().wait_idle(deadline) || !blockers().wait_idle(deadline)) return false;
    if (workers().pending() == 0 && blockers().pending() == 0) return true;
  }
}

std::size_t pending_tasks() {
  return workers().pending() + blockers().pending();
}

// ---------------------------------------------------------------------------

void RawRwLock::lock_shared() {
  std::unique_lock lock(m_);
  readers_cv_.wait(lock, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void RawRwLock::unlock_shared() {
  std::lock_guard lock(m_);
  if (--readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

void RawRwLock::lock() {
  std::unique_lock lock(m_);
  ++writers_waiting_;
  writers_cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void RawRwLock::unlock() {
  std::lock_guard lock(m_);
  writer_ = false;
  if (writers_waiting_ > 0) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

int RawRwLock::waiting_writers() {
  std::lock_guard lock(m_);
  return writers_waiting_;
}

// ---------------------------------------------------------------------------

Semaphore::Permit Semaphore::acquire() {
  std::unique_lock lock(m_);
  std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return ticket == serving_ && available_ > 0; });
  --available_;
  ++serving_;
  lock.unlock();
  cv_.notify_all();  // the next ticket may take a permit that is still free
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(m_);
  if (serving_ != next_ticket_ || available_ == 0) return std::nullopt;
  --available_;
  ++next_ticket_;
  ++serving_;
  return Permit(this);
}

std::size_t Semaphore::available() {
  std::lock_guard lock(m_);
  return available_;
}

std::size_t Semaphore::waiting() {
  std::lock_guard lock(m_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

void Semaphore::release() {
  {
    std::lock_guard lock(m_);
    ++available_;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------

namespace {
struct ThreadStart {
  std::string name;
  Task body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  AltStack alt_stack;
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}
}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (joinable()) detach();
    handle_ = std::exchange(o.handle_, 0);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) detach();
}

Result<Thread> Thread::spawn(std::string name, Task body, std::size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return Err(text::os_error_text(rc));
    }
  }
  auto* start = new ThreadStart{std::move(name), std::move(body)};
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, &thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return Err(text::os_error_text(rc));
  }
  return Thread(static_cast<unsigned long>(handle));
}

void Thread::join() {
  if (!joinable()) return;
  pthread_join(static_cast<pthread_t>(std::exchange(handle_, 0)), nullptr);
}

void Thread::detach() {
  if (!joinable()) return;
  pthread_detach(static_cast<pthread_t>(std::exchange(handle_, 0)));
}

void set_current_thread_name(const std::string& name) {
  std::string shortened = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace qxr::rt
