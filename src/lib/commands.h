// The handlers of every command, registered with one dispatcher.
#pragma once

#include "lib/dispatch.h"

namespace qxr {

// Registers the application core's own inline commands (probe_report,
// is_msix_packaged).
void register_core_commands(Dispatcher& dispatcher);

// Registers every module's commands.
void register_all_commands(Dispatcher& dispatcher);

}  // namespace qxr
