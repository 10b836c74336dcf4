// Runs telemetry-probe as a child process with a chosen environment and
// collects its standard output, standard error and how it ended.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qxr::testing {

struct ProbeResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
};

// `env` changes the test's own environment: a value sets the variable,
// nothing removes it.
ProbeResult run_probe(const std::string& mode,
                      const std::map<std::string, std::optional<std::string>>& env);

}  // namespace qxr::testing
