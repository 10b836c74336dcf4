// "opener": open_url and reveal_item_in_dir.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {
void register_opener_plugin(PluginTable& table);
}  // namespace qxr::shell::plugins
