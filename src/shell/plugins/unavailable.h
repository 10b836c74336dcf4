// "menu" and "tray": commands this platform does not offer.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {
void register_menu_plugin(PluginTable& table);
void register_tray_plugin(PluginTable& table);
}  // namespace qxr::shell::plugins
