// "window" and "webview": what the page may ask of its own window.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {
void register_window_plugin(PluginTable& table);
void register_webview_plugin(PluginTable& table);
}  // namespace qxr::shell::plugins
