// The process's whole start-up.
#pragma once

namespace qxr {

// Prepares the environment, starts reporting and logging, builds the
// managed state and runs the application until its event loop ends.
// Returns the process exit code.
int run();

}  // namespace qxr
