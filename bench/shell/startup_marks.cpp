// A GTK module for the start-up bench. Loaded into a process with
// GTK_MODULES=/path/libqxr-startup-marks.so, it notes from inside that
// process, as milliseconds since the kernel started it:
//
//   "mapped MS CPU QUEUED FAULTS"  the first map-event of a toplevel window
//   "loaded MS CPU QUEUED FAULTS"  the first WebKitWebView load-changed
//                                  with WEBKIT_LOAD_FINISHED
//
// CPU and QUEUED are the milliseconds the window thread (the one that runs
// GTK) had spent on a CPU and runnable but waiting for one, from
// /proc/thread-self/schedstat; the rest of MS it was blocked (waiting for
// a reply, a file, a child). On a loaded machine QUEUED grows; CPU and the
// blocked time say more about the program itself. FAULTS is the window
// thread's page faults so far (minor and major), which no other load
// moves: where a fault is dear (a virtual machine's), they are much of its
// time on a CPU.
// Each line goes to the FIFO that QXR_STARTUP_MARKS names, which the bench
// holds open for reading. The module touches nothing else, so the program
// and the bare window it is compared with carry the same cost.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "core/process_age.h"

namespace {

bool g_mapped = false;
bool g_loaded = false;

void note(const char* what) {
  const double ms = qxr::core::process_age_ms();
  const char* path = std::getenv("QXR_STARTUP_MARKS");
  if (path == nullptr) return;
  // Nanoseconds on a CPU and waiting on a run queue.
  unsigned long long on_cpu = 0, queued = 0;
  if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "re")) {
    if (std::fscanf(f, "%llu %llu", &on_cpu, &queued) != 2) on_cpu = queued = 0;
    std::fclose(f);
  }
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) usage = {};
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%s %.1f %.1f %.1f %ld\n", what, ms, on_cpu / 1e6,
                              queued / 1e6, usage.ru_minflt + usage.ru_majflt);
  // No reader (the bench gave up): the mark is dropped.
  const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, line, static_cast<std::size_t>(n));
  ::close(fd);
}

gboolean on_map_event(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!g_mapped && GTK_IS_WINDOW(widget) &&
      gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL) {
    g_mapped = true;
    note("mapped");
  }
  return !(g_mapped && g_loaded);  // the hook stays until both are noted
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (g_loaded || event != WEBKIT_LOAD_FINISHED) return;
  g_loaded = true;
  note("loaded");
}

// A web view is given a parent before it loads anything, in both programs
// measured; connecting then keeps the module from initialising the web
// view's class earlier than the process would.
gboolean on_parent_set(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  static GType view_type = 0;
  if (view_type == 0) view_type = g_type_from_name("WebKitWebView");
  if (view_type != 0 && G_TYPE_CHECK_INSTANCE_TYPE(widget, view_type) &&
      g_object_get_data(widget, "qxr-startup-marks") == nullptr) {
    g_object_set_data(widget, "qxr-startup-marks", GINT_TO_POINTER(1));
    g_signal_connect(widget, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  return !g_loaded;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  // Signals are known once their class is; GtkWidget's is made at once
  // anyway, as the first widget is.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, on_map_event,
                             nullptr, nullptr);
  g_signal_add_emission_hook(g_signal_lookup("parent-set", GTK_TYPE_WIDGET), 0, on_parent_set,
                             nullptr, nullptr);
}
}
