#include "shell/plugins/plugin.h"

#include <cstdio>
#include <cstdlib>

namespace qxr::shell::plugins {

void PluginTable::add(std::string plugin, std::string command, PluginHandler handler) {
  auto [it, inserted] =
      handlers_.emplace(std::pair(std::move(plugin), std::move(command)), std::move(handler));
  if (!inserted) {
    std::fprintf(stderr, "plug-in command %s|%s installed twice\n", it->first.first.c_str(),
                 it->first.second.c_str());
    std::abort();
  }
}

bool PluginTable::has(std::string_view plugin, std::string_view command) const {
  return handlers_.find(std::pair(std::string(plugin), std::string(command))) != handlers_.end();
}

void PluginTable::run(PluginCall call) const {
  auto it = handlers_.find(std::pair(call.plugin, call.command));
  if (it == handlers_.end()) {
    call.call.reply.err("Command " + call.call.name + " not found");
    return;
  }
  it->second(call);
}

std::pair<std::string_view, std::string_view> split_plugin_key(std::string_view key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (key.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string_view rest = key.substr(kPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return {};
  return {rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace qxr::shell::plugins
