// The window plug-ins' view of the GTK window and its WebKit webview.
#pragma once

#include <memory>

#include "shell/plugins/window_host.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qxr::shell {

// Window thread only, like every member of the host.
std::unique_ptr<plugins::WindowHost> make_gtk_window_host(GtkWindow* window, WebKitWebView* view);

}  // namespace qxr::shell
