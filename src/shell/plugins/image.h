// "image": new, from_bytes, from_path, rgba and size.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {
void register_image_plugin(PluginTable& table);
}  // namespace qxr::shell::plugins
