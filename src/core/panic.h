// Unrecoverable internal errors. `panic` records its message and source
// location for the crash handler, then ends the process through
// std::terminate, as an uncaught exception would.
#pragma once

#include <source_location>
#include <string>

namespace qxr {

struct PanicInfo {
  std::string message;
  std::source_location location;
};

[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

// The panic under way on the calling thread, or null.
const PanicInfo* current_panic();

}  // namespace qxr
