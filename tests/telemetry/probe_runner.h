// Runs telemetry-probe as a child process with a chosen environment and
// collects its standard output, standard error and how it ended.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qxr::testing {

struct ProbeResult {
  std::string out;
  std::string err;
  int exit_code = -1;     // when it exited
  int signal = 0;         // when a signal ended it
  long peak_rss_kib = 0;  // its peak resident memory
};

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `program` with `args`, standard input from /dev/null. `env` changes
// the test's own environment: a value sets the variable, nothing removes it.
ProbeResult run_program(const std::string& program, const std::vector<std::string>& args,
                        const EnvChanges& env);

// telemetry-probe MODE.
ProbeResult run_probe(const std::string& mode, const EnvChanges& env);

// Whether a case of `mode` cannot run in this build, with the reason
// printed: under ThreadSanitizer the probe's store through a null pointer
// ("segv", and the "hook-" modes' second crash) does not end it with
// SIGSEGV (status 0 and no line of the crash handler, or SIGABRT).
bool crash_held_back_by_sanitizer(const std::string& mode);

}  // namespace qxr::testing
