// The window a plug-in command acts on: the calling window and its webview.
// Every member runs on the window thread. Absent (null) where there is no
// window, as in the headless driver.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qxr::shell::plugins {

struct Point {
  double x = 0, y = 0;
};
struct Extent {
  double width = 0, height = 0;
};
struct Monitor {
  std::string name;
  Point position;  // physical pixels
  Extent size;     // physical pixels
  double scale_factor = 1;
};

enum class WindowFlag {
  Fullscreen,
  Minimized,
  Maximized,
  Focused,
  Decorated,
  Resizable,
  Maximizable,
  Minimizable,
  Closable,
  Visible,
  Enabled,
  AlwaysOnTop,
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The window's label ("main").
  virtual std::string label() const = 0;
  virtual std::string title() = 0;
  // Positions and sizes in physical pixels; inner is the client area.
  virtual Point inner_position() = 0;
  virtual Point outer_position() = 0;
  virtual Extent inner_size() = 0;
  virtual Extent outer_size() = 0;
  virtual double scale_factor() = 0;
  virtual bool flag(WindowFlag flag) = 0;
  // "light" or "dark".
  virtual std::string theme() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> current_monitor() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  // The pointer in screen coordinates, physical pixels.
  virtual Point cursor_position() = 0;
  // Maximizes a resizable, maximizable window, or restores a maximized one.
  virtual void toggle_maximize() = 0;

  // The webview inside the window.
  virtual void set_zoom(double factor) = 0;
  virtual Point webview_position() = 0;
  virtual Extent webview_size() = 0;
  // Shows or hides the developer tools; nothing when they are off.
  virtual void toggle_devtools() = 0;
};

Json to_json(const Point& p);
Json to_json(const Extent& e);
Json to_json(const Monitor& m);

}  // namespace qxr::shell::plugins
