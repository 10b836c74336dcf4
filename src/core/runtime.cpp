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

Status start_detached(const std::string& name, Task body) {
  QXR_TRY(Thread thread, Thread::spawn(name, std::move(body)));
  thread.detach();
  return {};
}

Pool& workers() {
  static auto* pool = new Pool({"qxr-worker",
                                std::max(2u, std::thread::hardware_concurrency()),
                                kMaxWorkerThreads,
                                30s,
                                {}});
  return *pool;
}

Pool& blockers() {
  static auto* pool = new Pool({"qxr-blocking", 0, kMaxBlockingThreads, 10s, {}});
  return *pool;
}

}  // namespace

// The pool's state, shared with its threads, so that a thread that ends
// after the pool is gone still finds its lock.
struct Pool::State {
  explicit State(Options o) : options(std::move(o)) {
    if (!options.start) options.start = start_detached;
    options.max_threads = std::max<std::size_t>(options.max_threads, 1);
  }

  // A thread's life: waits for work, runs it, ends after `linger` idle
  // when above `core`, or once the pool is closing and nothing is queued.
  static void work(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->m);
    for (;;) {
      ++s->idle;
      bool got = s->work_cv.wait_for(lock, s->options.linger,
                                     [&] { return !s->queue.empty() || s->closing; });
      --s->idle;
      if (s->queue.empty()) {
        if (s->closing || (!got && s->threads > s->options.core)) break;
        continue;
      }
      Task task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      task();  // an exception escaping a task is an unrecoverable error
      task = Task();
      lock.lock();
      if (--s->pending == 0) s->idle_cv.notify_all();
    }
    if (--s->threads == 0) s->idle_cv.notify_all();
  }

  Options options;
  std::mutex m;
  std::condition_variable work_cv;  // work queued, or the pool closing
  std::condition_variable idle_cv;  // pending or threads reached zero
  std::deque<Task> queue;
  std::size_t idle = 0;     // threads waiting for work
  std::size_t threads = 0;  // threads alive or being started
  std::size_t pending = 0;  // tasks queued or running
  bool closing = false;
};

Pool::Pool(Options options) : s_(std::make_shared<State>(std::move(options))) {}

Pool::~Pool() {
  std::unique_lock lock(s_->m);
  s_->idle_cv.wait(lock, [&] { return s_->pending == 0; });
  s_->closing = true;
  s_->work_cv.notify_all();
  s_->idle_cv.wait(lock, [&] { return s_->threads == 0; });
}

Status Pool::submit(Task task) {
  bool start = false;
  {
    std::lock_guard lock(s_->m);
    s_->queue.push_back(std::move(task));
    ++s_->pending;
    if (s_->idle < s_->queue.size() && s_->threads < s_->options.max_threads) {
      start = true;
      ++s_->threads;
    }
  }
  if (!start) {
    s_->work_cv.notify_one();
    return {};
  }
  Status started = Err("");
  try {
    started = s_->options.start(s_->options.name, [s = s_] { State::work(s); });
  } catch (const std::exception& e) {
    started = Err(e.what());
  }
  if (started) return {};

  std::deque<Task> stranded;
  {
    std::lock_guard lock(s_->m);
    if (--s_->threads > 0) {
      // A running thread takes the task when it is free.
      s_->work_cv.notify_one();
      return {};
    }
    // No thread runs or is being started: nothing would ever take what is
    // queued (each such task's own start failed too).
    stranded.swap(s_->queue);
    s_->pending -= stranded.size();
    if (s_->pending == 0) s_->idle_cv.notify_all();
  }
  return Err(started.error().message());  // the tasks are dropped here, unlocked
}

std::size_t Pool::pending() {
  std::lock_guard lock(s_->m);
  return s_->pending;
}

std::size_t Pool::threads() {
  std::lock_guard lock(s_->m);
  return s_->threads;
}

bool Pool::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(s_->m);
  return s_->idle_cv.wait_until(lock, deadline, [&] { return s_->pending == 0; });
}

void spawn(Task task) {
  (void)workers().submit(std::move(task));
}
Status try_spawn(Task task) {
  return workers().submit(std::move(task));
}
void spawn_blocking(Task task) {
  (void)blockers().submit(std::move(task));
}
Status try_spawn_blocking(Task task) {
  return blockers().submit(std::move(task));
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
