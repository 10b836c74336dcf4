// Unrecoverable errors: a panic (core/panic.h), an exception that leaves a
// thread, std::terminate, or a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT). Each calls the process crash hook with a crash record and then
// ends the process: an abort, or the signal again with its default action.
//
// The hook starts as the default one, which prints the panic message to
// standard error. Whoever installs a hook takes the current one and calls it
// from its own. For a fatal signal the hook runs inside the signal handler:
// it may only make async-signal-safe calls (no allocation, no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace qxr::crash {

enum class PayloadKind { Text, Other };

struct Location {
  const char* file;
  std::uint32_t line;
  std::uint32_t column;
};

struct CrashRecord {
  PayloadKind payload = PayloadKind::Other;
  std::string_view message;  // the crash message when payload is Text
  bool has_location = false;
  Location location{};
  bool can_unwind = false;
  // What crashed: "panic", the exception's type, or the signal's name.
  std::string_view kind;
  int signal = 0;  // the fatal signal, 0 for a panic or exception
};

using CrashHook = std::function<void(const CrashRecord&)>;

// Installs the terminate handler and the fatal-signal handlers (once per
// process; later calls do nothing).
void install_entry_points();

// The hook in place now.
CrashHook take_crash_hook();
// Replaces the hook; installs the entry points first.
void set_crash_hook(CrashHook hook);

// The crash handler: takes the current hook and installs one that calls it,
// lets the reporting client send what it has queued (at most 2 seconds),
// then writes "PANIC CAUGHT: ", "Location: " and "Message: " lines to
// standard error.
void install_crash_handler();

// The three lines of the crash handler for `record`, into `buffer`
// (truncated at `size`); answers the length. Async-signal-safe.
std::size_t format_crash_lines(const CrashRecord& record, char* buffer, std::size_t size);

}  // namespace qxr::crash
