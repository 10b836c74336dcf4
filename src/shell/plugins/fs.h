// "fs": file-system commands bounded by the grant's path scope.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {
void register_fs_plugin(PluginTable& table);
}  // namespace qxr::shell::plugins
