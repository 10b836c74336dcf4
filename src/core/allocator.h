// The C library allocator's policy for this long-running process.
#pragma once

namespace qxr::core {

// Has the allocator give freed memory back to the system as it is freed,
// in the arena of every thread. By default glibc raises its trim threshold
// to twice the largest block it has unmapped so far (up to 64 MiB), and
// keeps that much free at the top of each thread's arena; malloc_trim gives
// back only the main arena's top. With a thread's arena for each of many
// threads (up to eight per core), memory that bursts of work have freed
// stays resident for the life of the process.
//
// Called once the start is over (the shell does, when the first page has
// loaded), not before: GTK's and WebKit's start allocate and free large
// blocks many times over, and with the thresholds held each such block is
// mapped afresh and its pages faulted in anew, on the window thread before
// the window maps. What the start left free at an arena's top goes back
// with the next large free in that arena.
void return_freed_memory_promptly();

}  // namespace qxr::core
