// "path": the folders the page may name and lexical path operations.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {
void register_path_plugin(PluginTable& table);
}  // namespace qxr::shell::plugins
