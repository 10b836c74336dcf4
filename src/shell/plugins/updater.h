// Self-update: "plugin:updater|check" reads the release document of the
// build's update endpoint and answers the newer version it offers (or null),
// "download" fetches its package and checks the package's minisign
// signature against the build's public key, "install" hands a checked
// package to the system's package installer, "download_and_install" does
// both. A package whose signature does not verify is deleted and never
// reaches the installer.
#pragma once

#include <functional>

#include "core/http.h"
#include "shell/app_context.h"
#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {

void register_updater_plugin(PluginTable& table);

// Whether version `a` sorts before `b` by semantic-version precedence
// (build metadata ignored).
bool version_less(const SemanticVersion& a, const SemanticVersion& b);

// Lets tests change the options of the clients the plug-in builds (to trust
// their own certificate authority). Null removes the hook.
void set_updater_client_hook(std::function<void(http::ClientOptions&)> hook);

}  // namespace qxr::shell::plugins
