// "app": the application's identity as the page asks for it.
#include "shell/plugins/app.h"

#include "core/build_config.h"
#include "shell/app_context.h"

namespace qxr::shell::plugins {

void register_app_plugin(PluginTable& table) {
  auto add = [&](const char* name, std::function<Json(const AppContext&)> value) {
    table.add("app", name,
              answer_now([value](PluginCall& c) -> Result<Json> { return value(*c.context); }));
  };
  add("name", [](const AppContext& c) { return Json(c.package.name); });
  add("version", [](const AppContext& c) { return Json(c.config.version); });
  add("identifier", [](const AppContext& c) { return Json(c.config.identifier); });
  add("bundle_type", [](const AppContext&) { return Json(kInstallerKind); });
  add("shell_version", [](const AppContext&) { return Json(build::kVersion); });
  // Application-level listeners (menus, tray) have no source on this
  // platform; registering one succeeds and it never fires.
  add("register_listener", [](const AppContext&) { return Json(); });
  add("remove_listener", [](const AppContext&) { return Json(); });
}

}  // namespace qxr::shell::plugins
