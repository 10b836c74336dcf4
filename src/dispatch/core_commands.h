// The application core's own inline commands.
#pragma once

#include "dispatch/dispatch.h"

namespace qxr {

// Registers probe_report and is_msix_packaged.
void register_core_commands(Dispatcher& dispatcher);

}  // namespace qxr
