// "event": listen, unlisten, emit and emit_to for the page.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {
void register_event_plugin(PluginTable& table);
}  // namespace qxr::shell::plugins
