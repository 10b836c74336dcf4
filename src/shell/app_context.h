// The application context: everything the shell needs before it opens the
// application. Every value is a constant of the build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "shell/embedded_assets.h"
#include "shell/grant.h"

namespace qxr::shell {

// The application's identifier: its name on the session bus.
inline constexpr std::string_view kApplicationIdentifier = "com.quorvella.ai";

// One window, by the settings the shell knows it by.
struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // inside the embedded assets
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x, y;
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  bool javascript_disabled = false;
  std::string scroll_bar_style = "default";
};

// Host names of the content security policy.
struct PolicyHosts {
  std::string maker_domain;
  std::string object_storage;
  std::string user_content;
  std::string accounts;
  std::string oauth_token;
  std::string apis;
  std::string speech_api;
  std::string error_ingest;
  std::string analytics_ingest;
  std::string ipc_origin;
};

// The build's host settings.
PolicyHosts build_policy_hosts();
// The page's policy: ten directives separated by "; ".
std::string content_security_policy(const PolicyHosts& hosts);

struct SecuritySettings {
  std::string csp;
  bool add_script_hashes = true;  // the served policy gains the pages' hashes
  bool freeze_prototype = false;
  bool asset_protocol = false;
};

struct BuildSettings {
  std::string dev_url;                  // parsed when the context is built
  std::filesystem::path frontend_dist;  // relative to the configuration folder
};

struct BundleSettings {
  std::vector<std::string> icons;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  Json plugins = Json::object();  // plug-in name to its settings
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Raw 8-bit RGBA pixels, row by row.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;
};

struct AppContext {
  AppConfiguration config;
  EmbeddedAssetTable assets;
  WindowIcon default_window_icon;
  PackageDetails package;
  PagePermissions permissions;
};

// The installer kind this build is made for, and the entries of the update
// document it looks for, in order.
inline constexpr const char* kInstallerKind = "deb";
std::vector<std::string> update_target_keys();

// Builds the context around the embedded assets. Cannot fail on the build's
// constants; a failed parse is an unrecoverable internal error.
AppContext build_app_context(EmbeddedAssetTable assets);

// The 32 x 32 default window icon.
WindowIcon default_window_icon();

}  // namespace qxr::shell
