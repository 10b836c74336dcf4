// "deep-link": get_current answers the links the process was started with.
#pragma once

#include <string>
#include <vector>

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {

void register_deep_link_plugin(PluginTable& table);

// Keeps the arguments of the program's first start (the program path first)
// that are links of the configured schemes; once per process.
void set_start_links(const AppContext& context, const std::vector<std::string>& args);

}  // namespace qxr::shell::plugins
