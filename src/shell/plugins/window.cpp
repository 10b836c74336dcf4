// "window" (queries and the maximize toggle) and "webview" (zoom, position,
// size, the list of webviews, the developer tools) on the calling window.
#include "shell/plugins/window.h"

#include "shell/app_context.h"
#include "shell/plugins/window_host.h"

namespace qxr::shell::plugins {

// Gives a point as a plain object, for example {"x": 10, "y": 20}; the sizes and monitors below
// nest these same shapes.
Json to_json(const Point& p) {
  return Json{{"x", p.x}, {"y", p.y}};
}
Json to_json(const Extent& e) {
  return Json{{"width", e.width}, {"height", e.height}};
}
// A monitor nests its position and size as objects, e.g. {"name": "DP-1", "position": {"x": 0,
// "y": 0}, "size": {"width": 1920, "height": 1080}, "scaleFactor": 1}.
Json to_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", to_json(m.position)},
              {"size", to_json(m.size)},
              {"scaleFactor", m.scale_factor}};
}

namespace {

// No monitor gives a default Json in place of the object, so the page gets an answer rather than
// an error.
Json optional_monitor(const std::optional<Monitor>& m) {
  return m ? to_json(*m) : Json();
}

// The calling window unless the call names another by `label`; only the
// calling window exists.
Status check_label(const PluginCall& pc, const WindowHost& w) {
  // An absent label means the calling window; a call from "main" naming "settings" fails with
  // "window not found: settings" before any query runs.
  QXR_TRY(auto label, Args(pc.call).opt<std::string>("label"));
  if (label && *label != w.label()) return Err("window not found: " + *label);
  return {};
}

using Query = std::function<Json(WindowHost&, const PluginCall&)>;

// Every command added here checks the label first and only then runs `query`; a query cannot fail,
// so its Json is always the successful answer.
void add(PluginTable& table, const char* plugin, const char* command, Query query) {
  table.add(plugin, command,
            answer_with_window([query](PluginCall& pc, WindowHost& w) -> Result<Json> {
              QXR_TRY_STATUS(check_label(pc, w));
              return query(w, pc);
            }));
}

// Each flag query belongs to the "window" plugin and answers a bare boolean.
void add_flag(PluginTable& table, const char* command, WindowFlag flag) {
  add(table, "window", command,
      [flag](WindowHost& w, const PluginCall&) { return Json(w.flag(flag)); });
}

}  // namespace

void register_window_plugin(PluginTable& table) {
  // Only the calling window exists, so the list always holds exactly one label.
  add(table, "window", "get_all_windows",
      [](WindowHost& w, const PluginCall&) { return Json::array({w.label()}); });
  add(table, "window", "title", [](WindowHost& w, const PluginCall&) { return Json(w.title()); });
  add(table, "window", "scale_factor",
      [](WindowHost& w, const PluginCall&) { return Json(w.scale_factor()); });
  add(table, "window", "inner_position",
      [](WindowHost& w, const PluginCall&) { return to_json(w.inner_position()); });
  add(table, "window", "outer_position",
      [](WindowHost& w, const PluginCall&) { return to_json(w.outer_position()); });
  add(table, "window", "inner_size",
      [](WindowHost& w, const PluginCall&) { return to_json(w.inner_size()); });
  add(table, "window", "outer_size",
      [](WindowHost& w, const PluginCall&) { return to_json(w.outer_size()); });
  add(table, "window", "theme", [](WindowHost& w, const PluginCall&) { return Json(w.theme()); });
  add(table, "window", "cursor_position",
      [](WindowHost& w, const PluginCall&) { return to_json(w.cursor_position()); });
  add(table, "window", "current_monitor",
      [](WindowHost& w, const PluginCall&) { return optional_monitor(w.current_monitor()); });
  add(table, "window", "primary_monitor",
      [](WindowHost& w, const PluginCall&) { return optional_monitor(w.primary_monitor()); });
  add(table, "window", "available_monitors", [](WindowHost& w, const PluginCall&) {
    Json out = Json::array();
    for (const auto& m : w.monitors()) out.push_back(to_json(m));
    return out;
  });
  table.add("window", "monitor_from_point",
            answer_with_window([](PluginCall& pc, WindowHost& w) -> Result<Json> {
              QXR_TRY_STATUS(check_label(pc, w));
              // Both coordinates are required; a missing or non-numeric one fails the call before
              // any monitor is read.
              QXR_TRY(double x, Args(pc.call).req<double>("x"));
              QXR_TRY(double y, Args(pc.call).req<double>("y"));
              // The first monitor whose rectangle holds the point wins; left and top edges count,
              // right and bottom do not, so x = 1920 on a monitor at 0 with width 1920 falls to
              // the next one, and no match answers a default Json.
              for (const auto& m : w.monitors())
                if (x >= m.position.x && y >= m.position.y && x < m.position.x + m.size.width &&
                    y < m.position.y + m.size.height)
                  return to_json(m);
              return Json();
            }));
  add(table, "window", "internal_toggle_maximize", [](WindowHost& w, const PluginCall&) {
    w.toggle_maximize();
    return Json();
  });
  add_flag(table, "is_fullscreen", WindowFlag::Fullscreen);
  add_flag(table, "is_minimized", WindowFlag::Minimized);
  add_flag(table, "is_maximized", WindowFlag::Maximized);
  add_flag(table, "is_focused", WindowFlag::Focused);
  add_flag(table, "is_decorated", WindowFlag::Decorated);
  add_flag(table, "is_resizable", WindowFlag::Resizable);
  add_flag(table, "is_maximizable", WindowFlag::Maximizable);
  add_flag(table, "is_minimizable", WindowFlag::Minimizable);
  add_flag(table, "is_closable", WindowFlag::Closable);
  add_flag(table, "is_visible", WindowFlag::Visible);
  add_flag(table, "is_enabled", WindowFlag::Enabled);
  add_flag(table, "is_always_on_top", WindowFlag::AlwaysOnTop);
}

void register_webview_plugin(PluginTable& table) {
  add(table, "webview", "get_all_webviews", [](WindowHost& w, const PluginCall&) {
    // The window holds a single webview that carries the window's own label.
    return Json::array({Json{{"label", w.label()}, {"windowLabel", w.label()}}});
  });
  add(table, "webview", "webview_position",
      [](WindowHost& w, const PluginCall&) { return to_json(w.webview_position()); });
  add(table, "webview", "webview_size",
      [](WindowHost& w, const PluginCall&) { return to_json(w.webview_size()); });
  table.add("webview", "set_webview_zoom",
            answer_with_window([](PluginCall& pc, WindowHost& w) -> Result<Json> {
              QXR_TRY_STATUS(check_label(pc, w));
              QXR_TRY(double value, Args(pc.call).req<double>("value"));
              // Written as a negation so that NaN, for which every comparison is false, is refused
              // too; both ends are allowed, so 0.1 and 10 pass and 10.5 fails.
              if (!(value >= 0.1 && value <= 10))
                return Err("zoom factor must lie between 0.1 and 10");
              w.set_zoom(value);
              return Json();
            }));
  // The developer tools exist only in a build that turns them on.
  add(table, "webview", "internal_toggle_devtools", [](WindowHost& w, const PluginCall& pc) {
    // Off unless the configured window with this label sets devtools; with several matching
    // entries the last one decides, and when it is off the call still succeeds and does nothing.
    bool enabled = false;
    for (const auto& s : pc.context->config.windows)
      if (s.label == w.label()) enabled = s.devtools.value_or(false);
    if (enabled) w.toggle_devtools();
    return Json();
  });
}

}  // namespace qxr::shell::plugins
