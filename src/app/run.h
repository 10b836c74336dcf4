// The process's whole start-up.
#pragma once

#include <functional>
#include <memory>

#include "shell/app_context.h"

namespace qxr {

// Prepares the environment, starts reporting and logging, builds the
// managed state and runs the application until its event loop ends.
// Returns the process exit code.
int run();

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it.
// When `build` fails there (an exception, a panic, a fatal signal; the crash
// hook still runs first), writes one line to standard error and ends the
// process with exit code 101.
shell::AppContext build_context_on_thread(const std::function<shell::AppContext()>& build);

// The same build, begun now and waited for by join(), so that the caller
// goes on meanwhile. From the start to the join a failure on the build's
// thread ends the process as above; join() answers the context (once).
class ContextBuild {
 public:
  explicit ContextBuild(std::function<shell::AppContext()> build);
  ContextBuild(const ContextBuild&) = delete;
  ContextBuild& operator=(const ContextBuild&) = delete;
  ~ContextBuild();

  shell::AppContext join();
  bool joined() const { return joined_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool joined_ = false;
};

}  // namespace qxr
