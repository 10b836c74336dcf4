// Ending a process at once: no destructors of statics, no atexit handlers.
#pragma once

namespace qxr {

// std::_Exit(status), after the leak check of an AddressSanitizer build (an
// ordinary build has none), which _Exit would skip: a leak found turns a
// status of 0 into 23, the sanitizer's own exit code.
[[noreturn]] void exit_at_once(int status);

}  // namespace qxr
