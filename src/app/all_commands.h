// The handlers of every command, registered with one dispatcher.
#pragma once

#include "dispatch/dispatch.h"

namespace qxr {

// Registers every module's commands.
void register_all_commands(Dispatcher& dispatcher);

}  // namespace qxr
