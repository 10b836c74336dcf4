// The WebKit settings of a window's webview, shared with the start-up bench
// so that its bare window runs the page under the same settings.
#pragma once

#include "shell/app_context.h"

typedef struct _WebKitSettings WebKitSettings;

namespace qxr::shell {

// A new settings object (the caller owns its reference) for `window`:
// script as configured, media, media streams and WebRTC on, no pop-ups, no
// file-URL access, and the media recorder and capture features enabled.
WebKitSettings* new_webview_settings(const WindowSettings& window);

}  // namespace qxr::shell
