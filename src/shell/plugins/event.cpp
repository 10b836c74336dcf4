// "event": the page's listeners and the events it emits itself.
#include "shell/plugins/event.h"

#include <fmt/format.h>

#include "shell/page_events.h"

namespace qxr::shell::plugins {
namespace {

// Reads the string argument under `key` and refuses a name that is_event_name rejects, quoting
// both the key and the command in the error. listen, unlisten and emit all get their name through
// it.
Result<std::string> event_name(const Call& call, std::string_view key = "event") {
  QXR_TRY(auto name, Args(call).req<std::string>(key));
  if (!is_event_name(name))
    return Err(
        fmt::format("invalid args `{}` for command `{}`: Event name must include only "
                    "alphanumeric characters, `-`, `/`, `:` and `_`.",
                    key, call.name));
  return name;
}

Result<Json> emit(PluginCall& pc) {
  const Call& call = pc.call;
  // Only emit_to has a target. A string target, or an object's string "label", gives the label;
  // any other non-null shape counts as "main".
  if (pc.command == "emit_to") {
    QXR_TRY(auto target, Args(call).opt<Json>("target"));
    // A target names a window or webview by label; only "main" exists.
    if (target && !target->is_null()) {
      const Json& t = *target;
      std::string label = t.is_string() ? t.get<std::string>()
                          : t.is_object() && t.contains("label") && t["label"].is_string()
                              ? t["label"].get<std::string>()
                              : std::string("main");
      // A label other than "main" answers null and emits nothing, so the call still succeeds.
      if (label != "main") return Json();
    }
  }
  QXR_TRY(auto name, event_name(call));
  QXR_TRY(auto payload, Args(call).opt<Json>("payload"));
  (void)call.app.emit(name, payload ? *payload : Json());
  return Json();
}

}  // namespace

void register_event_plugin(PluginTable& table) {
  // Without a page (the headless driver) every event is printed, so
  // listening only answers its id.
  table.add("event", "listen", answer_now([](PluginCall& pc) -> Result<Json> {
              QXR_TRY(auto name, event_name(pc.call));
              QXR_TRY(auto id, Args(pc.call).req<std::int64_t>("handler"));
              // listen answers the handler id whether or not a page event registry is attached.
              if (pc.events != nullptr) pc.events->listen(name, id);
              return Json(id);
            }));
  table.add("event", "unlisten", answer_now([](PluginCall& pc) -> Result<Json> {
              QXR_TRY(auto name, event_name(pc.call));
              QXR_TRY(auto id, Args(pc.call).req<std::int64_t>("eventId"));
              if (pc.events != nullptr) pc.events->unlisten(name, id);
              return Json();
            }));
  table.add("event", "emit", answer_now(emit));
  table.add("event", "emit_to", answer_now(emit));
}

}  // namespace qxr::shell::plugins
