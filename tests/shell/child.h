// A child process for the shell's tests: standard input from /dev/null,
// standard output read line by line, standard error collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qxr::testing {

using Clock = std::chrono::steady_clock;

class Child {
 public:
  // Environment changes to the test's own: a value sets the variable,
  // nothing removes it.
  using Env = std::map<std::string, std::optional<std::string>>;

  explicit Child(std::vector<std::string> argv, const Env& env = {});
  ~Child();  // SIGTERM and reap when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, or nothing by the deadline or at its end.
  std::optional<std::string> line(Clock::time_point deadline);
  // The next line of standard output that begins with `prefix`, without it.
  std::optional<std::string> line_starting(const std::string& prefix, Clock::time_point deadline);
  // Reads standard error until it holds `text` or the deadline passes.
  bool err_contains(const std::string& text, Clock::time_point deadline);
  // Everything written to standard error so far.
  const std::string& err() const { return err_; }
  // Waits for the end: the exit status, or minus the signal that ended it.
  int wait();
  // Waits for the end until the deadline, reading its output meanwhile (so
  // that it never blocks on a full pipe): as wait(), or nothing while it
  // still runs.
  std::optional<int> wait_until(Clock::time_point deadline);
  bool running() { return !wait_until(Clock::now()); }
  // Ends it with SIGKILL unless it has ended; answers as wait().
  int kill();

 private:
  // Reads whatever arrives on either stream by the deadline; false when
  // nothing more can arrive.
  bool read_some(Clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffer_;
  std::string err_;
};

}  // namespace qxr::testing
