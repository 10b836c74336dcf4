// telemetry-probe MODE: starts reporting, the crash handler and logging as
// the application does, then:
//   log     logs a fixed set of events and ends normally
//   report  logs a breadcrumb and an error naming a recording and a token
//   threads prints the names of the process's threads, one a line
//   crumbs  logs 150 warnings "warning N", then an error "after warnings"
//   panic   an unrecoverable error (core panic)
//   throw   an exception leaves a worker thread
//   throw-int  an exception that is not a std::exception leaves one
//   segv    a write through a null pointer
//   overflow  a run-time thread overflows its stack
//   twice   installs the logging configuration a second time
//   hook-panic, hook-segv   as panic and segv, with a crash hook that
//           itself crashes after the crash handler has run
//   starved starts with an address space that leaves no room for another
//           thread's stack (run it with MALLOC_ARENA_MAX=2), logs an event
//           and an error, and ends normally
// QXR_TEST_REPORT_CA names a certificate authority the reporting transport
// trusts besides the system's (the tests' own HTTPS receiver).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/panic.h"
#include "core/runtime.h"
#include "telemetry/crash.h"
#include "telemetry/startup.h"

using namespace qxr;

namespace {
// Recurses until the stack runs out; the buffer keeps each frame large.
volatile int g_depth_limit = 1 << 30;
int deep(int n) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  if (n >= g_depth_limit) return frame[0];
  return deep(n + 1) + frame[0];
}
// A store through a null pointer that reaches the crash handler as
// SIGSEGV: the undefined-behaviour sanitizer would stop it first.
__attribute__((no_sanitize("undefined"))) void store_through_null(int value) {
  volatile int* null = nullptr;
  *null = value;
}

// The process's address space in bytes (VmSize), or 0.
rlim_t address_space() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: telemetry-probe MODE\n");
    return 2;
  }
  std::string_view mode = argv[1];
  if (mode == "starved") {
    // Room for the start's allocations, not for an 8 MiB thread stack.
    rlimit limit{address_space() + (6u << 20), RLIM_INFINITY};
    if (limit.rlim_cur <= (6u << 20) || ::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  }
  telemetry::Options options;
  if (const char* ca = std::getenv("QXR_TEST_REPORT_CA")) options.extra_ca_file = ca;
  telemetry::Guards guards = telemetry::start(options);

  QXR_LOG(log::Level::Info, "app_lib::auth::auth_client", "session restored", {"expires_in", 3600});
  QXR_LOG(log::Level::Info, "app_lib", "root information");
  QXR_LOG(log::Level::Debug, "app_lib::services::upload", "debug detail");
  QXR_LOG(log::Level::Warn, "app_lib::services::summary", "summary slow", {"seconds", 12});

  if (mode.substr(0, 5) == "hook-") {
    crash::CrashHook previous = crash::take_crash_hook();
    crash::set_crash_hook([previous](const crash::CrashRecord& r) {
      previous(r);
      store_through_null(2);
    });
    mode.remove_prefix(5);
  }

  if (mode == "log") {
  } else if (mode == "report") {
    QXR_LOG(log::Level::Error, "app_lib::video::recording_sink",
            "/home/ana/Downloads/QuorvellaAI/Recordings/call.webm",
            {"authorization", "Bearer abc.def"}, {"status", 500});
  } else if (mode == "threads") {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      std::printf("thread: %s\n", name.c_str());
    }
  } else if (mode == "crumbs") {
    for (int i = 0; i < 150; ++i) {
      QXR_LOG(log::Level::Warn, "app_lib", "warning " + std::to_string(i));
    }
    QXR_LOG(log::Level::Error, "app_lib", "after warnings");
  } else if (mode == "panic") {
    panic("forced crash for the test");
  } else if (mode == "throw") {
    std::thread([] { throw std::runtime_error("thrown on a worker"); }).join();
  } else if (mode == "throw-int") {
    std::thread([] { throw 42; }).join();
  } else if (mode == "segv") {
    store_through_null(1);
  } else if (mode == "overflow") {
    auto thread = rt::Thread::spawn(
        "overflow", [] { (void)deep(0); }, 256 * 1024);
    if (thread) thread->join();
  } else if (mode == "starved") {
    QXR_LOG(log::Level::Error, "app_lib", "an error while starved");
    std::printf("starved run ended\n");
  } else if (mode == "twice") {
    (void)log::init_logging();
  } else {
    std::fprintf(stderr, "unknown mode\n");
    return 2;
  }
  guards.log.reset();
  guards.reporting.reset();
  return 0;
}
