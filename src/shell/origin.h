// The page's own origin and what the webview may show or call from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qxr::shell {

inline constexpr std::string_view kPageScheme = "qxr";
inline constexpr std::string_view kPageOrigin = "qxr://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";

// Whether `uri` is a page of the application's own origin.
bool is_own_page(std::string_view uri);

// The page the window "main" loads first: the window's url inside the
// embedded assets.
std::string start_uri(std::string_view window_url);

// Whether an IPC request may reach the commands: it must come from the
// window "main" (`from_main_view`) while that shows one of the application's
// own pages, and name that origin in its Origin header.
bool trusted_ipc_caller(bool from_main_view, std::string_view view_uri,
                        std::optional<std::string_view> origin_header);

enum class Navigation {
  Load,            // the webview shows it
  OpenWithSystem,  // handed to the desktop's default handler
  Refuse,
};
// What becomes of a navigation to `uri`; `user_link` is true for a link the
// user followed or a window the page asked to open.
Navigation choose_navigation(std::string_view uri, bool user_link);

// The header that names an IPC request's command, percent-encoded. URLs
// drop the path segments "." and "..", so a path alone cannot name every
// command.
inline constexpr const char* kIpcCommandHeader = "Qxr-Command";

// The command an IPC request names: its command header when it has one,
// else its path ("/plugin%3Aapp%7Cname" is "plugin:app|name"). A name that
// is not UTF-8 is made valid: each byte outside a character becomes U+FFFD.
Result<std::string> ipc_command_name(std::string_view path,
                                     std::optional<std::string_view> name_header = std::nullopt);

}  // namespace qxr::shell
