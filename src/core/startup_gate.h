// Work that can wait for the program's start to be over. While the window
// starts, its web process needs the cores; work that is only needed later
// (the encoder probe) waits at this gate instead of competing with it. The
// shell closes the gate as it starts and opens it once the first page has
// loaded; a process without a window never closes it.
#pragma once

#include <chrono>

namespace qxr::startup_gate {

// Holds back whoever waits from now on, until `open`.
void close();
// Lets every waiter go, now and later.
void open();
// Returns at once while the gate is open; otherwise when it opens or after
// `limit`, whichever comes first. Answers whether the gate was open.
bool wait(std::chrono::milliseconds limit);

}  // namespace qxr::startup_gate
