// "app": name, version, identifier and installer kind of the application.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {
void register_app_plugin(PluginTable& table);
}  // namespace qxr::shell::plugins
