// Child processes: started directly from a program path and an argument list
// (no shell), with standard input on /dev/null and each output stream piped,
// discarded or inherited. The child inherits no other descriptor, and dies
// with the program unless asked otherwise.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qxr::process {

// Where one output stream of the child goes.
enum class Stdio { Null, Pipe, Inherit };

struct Options {
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // The child gets SIGKILL when the thread that started it ends (the
  // kernel's parent death signal), so a program that is killed leaves no
  // child running. A caller whose child must outlive the starting thread
  // turns it off.
  bool die_with_parent = true;
};

// A started child. Owns the parent's ends of its pipes; a child that was not
// waited for is waited for by the destructor.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The read end of the child's standard output (or error) pipe, handed over
  // to the caller, who closes it; -1 when that stream is not piped or was
  // already taken.
  int take_stdout();
  int take_stderr();

  // Waits for the child to end. The exit code, or -1 when a signal ended it.
  // Fails with the system error text.
  Result<int> wait();
  // Sends `signal` to a child that has not been waited for.
  void kill(int signal);

 private:
  friend Result<Child> spawn(const std::filesystem::path&, const std::vector<std::string>&,
                             Options);
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool waited_ = false;
};

// Starts `program` with `args` (argv[0] is the program path). Fails with the
// system error text, for example when the program does not exist.
Result<Child> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    Options options = {});

struct Output {
  int exit_code = 0;  // -1 when a signal ended the child
  std::string out;    // everything the child wrote to a piped standard output
  std::string err;    // the same for standard error
};

// Runs the child to its end, collecting both piped streams at once so that
// neither pipe can fill up.
Result<Output> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                   Options options = {});

// Reads a pipe to its end and closes it.
std::string read_all(int fd);

// The first executable file named `name` in the folders of PATH.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace qxr::process
