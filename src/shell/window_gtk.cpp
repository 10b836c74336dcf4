/*
 * Adapts one GTK window and its WebKit webview to plugins::WindowHost. Positions and sizes come
 * from GTK in logical units and are multiplied by the window's scale factor, so callers get
 * physical pixels. Monitors are scaled by their own factor instead. The host stores the raw window
 * and view pointers without taking references, so they must outlive it. Every member reads GTK
 * state on each call rather than caching it.
 */
#include "shell/window_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace qxr::shell {
namespace {

using plugins::Extent;
using plugins::Monitor;
using plugins::Point;
using plugins::WindowFlag;

// Scales geometry by this monitor's own factor. For example, a 1280×720 monitor at logical x 1920
// with scale 2 becomes position (3840, 0) and size 2560×1440. A missing model gives an empty name.
Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "", Point{double(r.x) * scale, double(r.y) * scale},
                 Extent{double(r.width) * scale, double(r.height) * scale}, double(scale)};
}

class GtkWindowHost final : public plugins::WindowHost {
 public:
  GtkWindowHost(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

  // Always the same label, whatever the window.
  std::string label() const override { return "main"; }
  std::string title() override {
    const char* t = gtk_window_get_title(window_);
    return t ? t : "";
  }
  // Before the window is realized there is no GdkWindow, so the origin stays (0, 0).
  Point inner_position() override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    int x = 0, y = 0;
    if (w != nullptr) gdk_window_get_origin(w, &x, &y);
    return scaled(x, y);
  }
  // Unlike inner_position, this includes the window-manager frame.
  Point outer_position() override {
    GdkRectangle r = frame();
    return scaled(r.x, r.y);
  }
  Extent inner_size() override { return allocation_size(GTK_WIDGET(window_)); }
  Extent outer_size() override {
    GdkRectangle r = frame();
    return extent(r.width, r.height);
  }
  double scale_factor() override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
  // Without a GdkWindow the state is zero, so Fullscreen, Minimized and AlwaysOnTop read false.
  // Maximizable mirrors Resizable, and Minimizable is always true.
  bool flag(WindowFlag f) override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    const GdkWindowState state = w ? gdk_window_get_state(w) : GdkWindowState(0);
    switch (f) {
      case WindowFlag::Fullscreen:
        return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      case WindowFlag::Minimized:
        return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      case WindowFlag::Maximized:
        return gtk_window_is_maximized(window_);
      case WindowFlag::Focused:
        return gtk_window_is_active(window_);
      case WindowFlag::Decorated:
        return gtk_window_get_decorated(window_);
      case WindowFlag::Resizable:
        return gtk_window_get_resizable(window_);
      case WindowFlag::Maximizable:
        return gtk_window_get_resizable(window_);
      case WindowFlag::Minimizable:
        return true;
      case WindowFlag::Closable:
        return gtk_window_get_deletable(window_);
      case WindowFlag::Visible:
        return gtk_widget_get_visible(GTK_WIDGET(window_));
      case WindowFlag::Enabled:
        return gtk_widget_get_sensitive(GTK_WIDGET(window_));
      case WindowFlag::AlwaysOnTop:
        return (state & GDK_WINDOW_STATE_ABOVE) != 0;
    }
    // Reached only for a value outside the enumerators listed.
    return false;
  }
  // Dark if the prefer-dark setting is on or the theme name contains "dark" or "Dark"; for
  // example, "Adwaita-dark" gives "dark". g_object_get hands back a string copy, hence g_free.
  std::string theme() override {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                 nullptr);
    bool is_dark = dark || (name != nullptr && std::strstr(name, "dark") != nullptr) ||
                   (name != nullptr && std::strstr(name, "Dark") != nullptr);
    g_free(name);
    return is_dark ? "dark" : "light";
  }
  // Listed in the display's monitor index order.
  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
      out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
    return out;
  }
  // Returns nothing until the window is realized or when GDK finds no monitor for it.
  std::optional<Monitor> current_monitor() override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    if (w == nullptr) return std::nullopt;
    GdkMonitor* m =
        gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window_)), w);
    if (m == nullptr) return std::nullopt;
    return monitor_of(m);
  }
  std::optional<Monitor> primary_monitor() override {
    GdkMonitor* m = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(window_)));
    if (m == nullptr) return std::nullopt;
    return monitor_of(m);
  }
  // Uses the pointer's screen position, scaled by the window's factor rather than the monitor's.
  // It stays (0, 0) if the seat has no pointer.
  Point cursor_position() override {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    int x = 0, y = 0;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return scaled(x, y);
  }
  // Only a resizable window is maximized, matching the Maximizable flag; unmaximizing is always
  // allowed.
  void toggle_maximize() override {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else if (gtk_window_get_resizable(window_)) {
      gtk_window_maximize(window_);
    }
  }
  void set_zoom(double factor) override { webkit_web_view_set_zoom_level(view_, factor); }
  // The webview's allocation origin, scaled like the other window positions.
  Point webview_position() override {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return scaled(a.x, a.y);
  }
  Extent webview_size() override { return allocation_size(GTK_WIDGET(view_)); }
  // Only an inspector that has a view and is attached is closed; a detached or unopened one is
  // shown instead.
  void toggle_devtools() override {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr &&
        webkit_web_inspector_is_attached(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
  }

 private:
  // The window with its frame; the client area while it is not mapped.
  GdkRectangle frame() {
    // Zeroed so the result is defined if neither call fills it.
    GdkRectangle r{};
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_))) {
      gdk_window_get_frame_extents(w, &r);
    } else {
      gtk_widget_get_allocation(GTK_WIDGET(window_), &r);
    }
    return r;
  }
  Extent allocation_size(GtkWidget* widget) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return extent(a.width, a.height);
  }
  // At scale 2, (100, 50) becomes (200, 100). The factor is read on every call, so a moved window
  // picks up its new scale.
  Point scaled(int x, int y) {
    const double s = scale_factor();
    return Point{x * s, y * s};
  }
  Extent extent(int w, int h) {
    const double s = scale_factor();
    return Extent{w * s, h * s};
  }

  GtkWindow* window_;
  WebKitWebView* view_;
};

}  // namespace

// The returned host borrows both pointers; the caller keeps the window and view alive for as long
// as the host exists.
std::unique_ptr<plugins::WindowHost> make_gtk_window_host(GtkWindow* window, WebKitWebView* view) {
  return std::make_unique<GtkWindowHost>(window, view);
}

}  // namespace qxr::shell
