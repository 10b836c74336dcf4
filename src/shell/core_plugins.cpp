/*
 * Answers the page's "plugin:app|..." and "plugin:event|..." calls. run_core_plugin splits the
 * call name into group and command and passes it to app_command or event_command. Each of those
 * returns an error with an empty message to mark an unknown command, and run_core_plugin turns
 * that marker into "Command KEY not found". Event commands read their arguments through Args, then
 * change the PageEvents listener registry or emit through call.app.
 */
#include "shell/core_plugins.h"

#include <fmt/format.h>

#include "core/build_config.h"

namespace qxr::shell {
namespace {

// Reads the string argument at `key` and fails, naming the argument and the command, when
// is_event_name rejects it.
Result<std::string> event_name(const Call& call, std::string_view key = "event") {
  QXR_TRY(auto name, Args(call).req<std::string>(key));
  if (!is_event_name(name))
    return Err(
        fmt::format("invalid args `{}` for command `{}`: Event name must include only "
                    "alphanumeric characters, `-`, `/`, `:` and `_`.",
                    key, call.name));
  return name;
}

Result<Json> app_command(std::string_view command, const AppContext& context) {
  if (command == "name") return Json(context.package.name);
  if (command == "version") return Json(context.config.version);
  if (command == "identifier") return Json(context.config.identifier);
  if (command == "bundle_type") return Json(kInstallerKind);
  if (command == "shell_version") return Json(build::kVersion);
  // Listener registration is acknowledged with null and nothing is recorded.
  if (command == "register_listener" || command == "remove_listener") return Json();
  return Err("");
}

Result<Json> event_command(std::string_view command, const Call& call, PageEvents& events) {
  if (command == "listen") {
    QXR_TRY(auto name, event_name(call));
    QXR_TRY(auto id, Args(call).req<std::int64_t>("handler"));
    events.listen(name, id);
    return Json(id);
  }
  if (command == "unlisten") {
    QXR_TRY(auto name, event_name(call));
    QXR_TRY(auto id, Args(call).req<std::int64_t>("eventId"));
    events.unlisten(name, id);
    return Json();
  }
  if (command == "emit" || command == "emit_to") {
    if (command == "emit_to") {
      QXR_TRY(auto target, Args(call).opt<Json>("target"));
      // A target names a window or webview by label; only "main" exists.
      if (target && !target->is_null()) {
        const Json& t = *target;
        std::string label = t.is_string() ? t.get<std::string>()
                            : t.is_object() && t.contains("label") && t["label"].is_string()
                                ? t["label"].get<std::string>()
                                : std::string("main");
        // Any other label ends the call with null and nothing emitted.
        if (label != "main") return Json();
      }
    }
    QXR_TRY(auto name, event_name(call));
    QXR_TRY(auto payload, Args(call).opt<Json>("payload"));
    (void)call.app.emit(name, payload ? *payload : Json());
    return Json();
  }
  return Err("");
}

}  // namespace

Result<Json> run_core_plugin(const Call& call, const AppContext& context, PageEvents& events) {
  std::string_view key = call.name;
  // Assumes the name starts with "plugin:". So "plugin:event|listen" gives group "event" and
  // command "listen", and a name without '|' gives an empty command, which neither group knows.
  std::string_view rest = key.substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  std::string_view group = rest.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
  Result<Json> out = Err("");
  if (group == "app") out = app_command(command, context);
  if (group == "event") out = event_command(command, call, events);
  if (!out && out.error().message().empty()) return Err("Command " + call.name + " not found");
  return out;
}

}  // namespace qxr::shell
