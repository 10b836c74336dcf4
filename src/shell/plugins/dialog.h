// "dialog": open, save, message, ask and confirm.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {
void register_dialog_plugin(PluginTable& table);
}  // namespace qxr::shell::plugins
