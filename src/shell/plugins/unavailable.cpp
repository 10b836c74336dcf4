// "menu" and "tray": the window has no menu bar and the application no tray
// icon on this platform, so every command answers that it is not available.
#include "shell/plugins/unavailable.h"

namespace qxr::shell::plugins {
namespace {

// Registers one handler per listed command under `plugin`. Each handler ignores the call's
// arguments and answers with an error built from the call's own plugin and command fields, for
// example "plugin:menu|popup is not available on this platform".
void add_unavailable(PluginTable& table, const char* plugin,
                     std::initializer_list<const char*> commands) {
  for (const char* command : commands)
    table.add(plugin, command, [](PluginCall& c) {
      c.call.reply.err("plugin:" + c.plugin + "|" + c.command +
                       " is not available on this platform");
    });
}

}  // namespace

void register_menu_plugin(PluginTable& table) {
  // Every menu command, including the names ending in "_for_nsapp", is registered so that each one
  // gets the same uniform error.
  add_unavailable(table, "menu",
                  {"append",
                   "create_default",
                   "get",
                   "insert",
                   "is_checked",
                   "is_enabled",
                   "items",
                   "new",
                   "popup",
                   "prepend",
                   "remove",
                   "remove_at",
                   "set_accelerator",
                   "set_as_app_menu",
                   "set_as_help_menu_for_nsapp",
                   "set_as_window_menu",
                   "set_as_windows_menu_for_nsapp",
                   "set_checked",
                   "set_enabled",
                   "set_icon",
                   "set_text",
                   "text"});
}

void register_tray_plugin(PluginTable& table) {
  // Each of the eleven tray commands gets the same error answer as the menu commands.
  add_unavailable(
      table, "tray",
      {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
       "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"});
}

}  // namespace qxr::shell::plugins
