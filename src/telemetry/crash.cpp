#include "telemetry/crash.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/panic.h"
#include "telemetry/report_client.h"
#include "telemetry/report_event.h"
#include "telemetry/safe_format.h"

namespace qxr::crash {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Replaced hooks are never freed: a crashing thread may still be calling one.
std::atomic<CrashHook*> g_hook{nullptr};
std::once_flag g_entry_once;

// Set while this thread runs the crash path; a second crash on the same
// thread (inside a hook) ends the process at once instead of recursing.
thread_local std::atomic<bool> t_in_crash{false};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void put_location(FixedWriter& w, const CrashRecord& r) {
  if (!r.has_location) {
    w.put("None");
    return;
  }
  w.put("Some(Location { file: ");
  w.put_quoted(r.location.file);
  w.put(", line: ");
  w.put_uint(r.location.line);
  w.put(", column: ");
  w.put_uint(r.location.column);
  w.put(" })");
}

// Prints the panic message, as a process without a hook of its own would.
void default_hook(const CrashRecord& r) {
  if (r.signal != 0) return;
  char buffer[16384];
  FixedWriter w(buffer, sizeof buffer);
  char name[32] = "main";
  if (::getpid() != static_cast<pid_t>(::syscall(SYS_gettid)))
    pthread_getname_np(pthread_self(), name, sizeof name);
  w.put("thread '");
  w.put(name);
  w.put("' panicked");
  if (r.has_location) {
    w.put(" at ");
    w.put(r.location.file);
    w.put(':');
    w.put_uint(r.location.line);
    w.put(':');
    w.put_uint(r.location.column);
  }
  w.put(":\n");
  w.put(r.payload == PayloadKind::Text ? r.message : std::string_view("(no message)"));
  w.put('\n');
  write_all(STDERR_FILENO, buffer, w.size());
}

void call_hook(const CrashRecord& r) {
  CrashHook* hook = g_hook.load(std::memory_order_acquire);
  if (hook != nullptr && *hook) {
    (*hook)(r);
  } else {
    default_hook(r);
  }
}

[[noreturn]] void abort_now() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGABRT, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::abort();
}

void on_terminate() {
  if (t_in_crash.exchange(true)) abort_now();
  CrashRecord r;
  std::string type_name;
  std::string what;
  if (const PanicInfo* p = current_panic()) {
    r.payload = PayloadKind::Text;
    r.message = p->message;
    r.has_location = true;
    r.location = {p->location.file_name(), p->location.line(), p->location.column()};
    r.kind = "panic";
  } else if (std::exception_ptr e = std::current_exception()) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    type_name = type != nullptr ? report::demangle(type->name()) : "unknown exception";
    r.kind = type_name;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
      r.payload = PayloadKind::Text;
      r.message = what;
    } catch (...) {
      r.payload = PayloadKind::Other;
    }
  } else {
    r.payload = PayloadKind::Text;
    r.message = "terminate called without an active exception";
    r.kind = "std::terminate";
  }
  call_hook(r);
  abort_now();
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

std::string_view signal_message(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "fatal signal SIGSEGV: invalid memory reference";
    case SIGBUS:
      return "fatal signal SIGBUS: bus error";
    case SIGILL:
      return "fatal signal SIGILL: illegal instruction";
    case SIGFPE:
      return "fatal signal SIGFPE: arithmetic exception";
    case SIGABRT:
      return "fatal signal SIGABRT: aborted";
  }
  return "fatal signal";
}

void on_signal(int sig, siginfo_t*, void*) {
  int saved_errno = errno;
  // A fault of the same signal inside the hooks arrives while it is blocked
  // here, which ends the process at once; another signal finds the flag set.
  if (!t_in_crash.exchange(true)) {
    CrashRecord r;
    r.payload = PayloadKind::Text;
    r.message = signal_message(sig);
    r.kind = signal_name(sig);
    r.signal = sig;
    call_hook(r);
  }
  // The signal's default action ends the process once this handler returns
  // (the signal stays blocked until then).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved_errno;
}

// The main thread's stack for signal handlers, so that a stack overflow
// still reaches the handler.
alignas(16) char g_alt_stack[64 * 1024];

}  // namespace

void install_entry_points() {
  std::call_once(g_entry_once, [] {
    std::set_terminate(on_terminate);
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  });
}

CrashHook take_crash_hook() {
  CrashHook* hook = g_hook.load(std::memory_order_acquire);
  if (hook != nullptr && *hook) return *hook;
  return default_hook;
}

void set_crash_hook(CrashHook hook) {
  install_entry_points();
  CrashHook* replaced =
      g_hook.exchange(new CrashHook(std::move(hook)), std::memory_order_acq_rel);  // NOLINT: kept
  if (replaced == nullptr) return;
  // Kept, reachable, for the life of the process.
  static std::mutex lock;
  static auto* kept = new std::vector<CrashHook*>;  // NOLINT: never freed
  std::lock_guard guard(lock);
  kept->push_back(replaced);
}

std::size_t format_crash_lines(const CrashRecord& r, char* buffer, std::size_t size) {
  FixedWriter w(buffer, size);
  w.put("PANIC CAUGHT: CrashRecord { payload: ");
  w.put(r.payload == PayloadKind::Text ? "Text" : "Other");
  w.put(", kind: ");
  w.put_quoted(r.kind);
  w.put(", location: ");
  put_location(w, r);
  w.put(", can_unwind: ");
  w.put(r.can_unwind ? "true" : "false");
  w.put(" }\n");
  w.put("Location: ");
  put_location(w, r);
  w.put('\n');
  if (r.payload == PayloadKind::Text) {
    w.put("Message: ");
    w.put(r.message);
    w.put('\n');
  }
  // A message too long for the buffer is cut, its line still ended.
  if (w.full() && size > 0) buffer[size - 1] = '\n';
  return w.size();
}

void install_crash_handler() {
  CrashHook previous = take_crash_hook();
  set_crash_hook([previous](const CrashRecord& r) {
    previous(r);
    report::flush_after_crash(r, std::chrono::seconds(2));
    char buffer[16384];
    std::size_t n = format_crash_lines(r, buffer, sizeof buffer);
    write_all(STDERR_FILENO, buffer, n);
  });
}

}  // namespace qxr::crash
