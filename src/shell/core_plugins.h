// The shell core's own command groups that the page uses: "app" (identity)
// and "event" (listeners and emission). Run on the window thread.
#pragma once

#include "lib/dispatch.h"
#include "shell/app_context.h"
#include "shell/page_events.h"

namespace qxr::shell {

// Answers a granted "plugin:app|..." or "plugin:event|..." call. Other
// plug-in keys answer "Command KEY not found".
Result<Json> run_core_plugin(const Call& call, const AppContext& context, PageEvents& events);

}  // namespace qxr::shell
