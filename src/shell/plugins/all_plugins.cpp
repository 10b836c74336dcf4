// The shell's plug-in table: every plug-in registered once.
#include "shell/plugins/app.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/event.h"
#include "shell/plugins/fs.h"
#include "shell/plugins/http.h"
#include "shell/plugins/image.h"
#include "shell/plugins/notification.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/os.h"
#include "shell/plugins/path.h"
#include "shell/plugins/resources.h"
#include "shell/plugins/unavailable.h"
#include "shell/plugins/updater.h"
#include "shell/plugins/websocket.h"
#include "shell/plugins/window.h"

namespace qxr::shell::plugins {

const PluginTable& shell_plugins() {
  // A function-local static is initialized once, even when several threads make the first call
  // together; the plug-ins are registered in this order.
  static const PluginTable table = [] {
    PluginTable t;
    register_app_plugin(t);
    register_event_plugin(t);
    register_path_plugin(t);
    register_window_plugin(t);
    register_webview_plugin(t);
    register_image_plugin(t);
    register_resources_plugin(t);
    register_menu_plugin(t);
    register_tray_plugin(t);
    register_dialog_plugin(t);
    register_fs_plugin(t);
    register_deep_link_plugin(t);
    register_opener_plugin(t);
    register_http_plugin(t);
    register_os_plugin(t);
    register_notification_plugin(t);
    register_updater_plugin(t);
    register_websocket_plugin(t);
    return t;
  }();
  return table;
}

// Runs both page clean-up calls, fetches first and then websockets; neither takes an argument.
void release_page_resources() {
  cancel_page_fetches();
  close_page_websockets();
}

}  // namespace qxr::shell::plugins
