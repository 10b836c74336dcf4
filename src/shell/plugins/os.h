// "os": platform, type, family, architecture, version and locale.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {
void register_os_plugin(PluginTable& table);
}  // namespace qxr::shell::plugins
