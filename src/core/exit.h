// Ending a process at once: no destructors of statics, no atexit handlers.
#pragma once

namespace qxr {

// std::_Exit(status), after the leak check of an AddressSanitizer build (an
// ordinary build has none), which _Exit would skip: a leak found turns a
// status of 0 into 23, the sanitizer's own exit code. In a ThreadSanitizer
// build a race or lock-order report printed before (when its halt_on_error
// is off) likewise turns 0 into 66.
[[noreturn]] void exit_at_once(int status);

}  // namespace qxr
