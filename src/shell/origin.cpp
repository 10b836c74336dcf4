/*
 * Decides what the webview may load and which IPC requests may reach commands, by comparing URIs
 * with the fixed page origin, and turns a request's header or path into a command name. The
 * functions keep no state.
 */
#include "shell/origin.h"

#include <glib.h>

#include <array>

namespace qxr::shell {

bool is_own_page(std::string_view uri) {
  return uri.starts_with(std::string(kPageOrigin) + "/");
}

std::string start_uri(std::string_view window_url) {
  std::string out(kPageOrigin);
  if (!window_url.starts_with("/")) out += '/';
  out.append(window_url);
  return out;
}

bool trusted_ipc_caller(bool from_main_view, std::string_view view_uri,
                        std::optional<std::string_view> origin_header) {
  // An absent Origin header compares unequal to kPageOrigin, so the caller is refused.
  return from_main_view && is_own_page(view_uri) && origin_header == kPageOrigin;
}

Navigation choose_navigation(std::string_view uri, bool user_link) {
  if (is_own_page(uri)) return Navigation::Load;
  static constexpr std::array<std::string_view, 4> kExternal = {
      "https:", "http:", "mailto:", "tel:"};
  if (user_link)
    for (auto scheme : kExternal)
      if (uri.starts_with(scheme)) return Navigation::OpenWithSystem;
  return Navigation::Refuse;
}

Result<std::string> ipc_command_name(std::string_view path,
                                     std::optional<std::string_view> name_header) {
  // A header is used as given; only a path loses its query or fragment and leading slash, so
  // "/plugin%3Aapp%7Cname?x=1" unescapes to "plugin:app|name".
  std::string p(name_header.value_or(path));
  if (!name_header) {
    if (auto q = p.find_first_of("?#"); q != std::string::npos) p.resize(q);
    if (p.starts_with("/")) p.erase(0, 1);
  }
  char* name = g_uri_unescape_string(p.c_str(), nullptr);
  if (name == nullptr) return Err("IPC request names no command");
  // Shown in error texts and logs, so never anything but UTF-8.
  char* valid = g_utf8_make_valid(name, -1);
  g_free(name);
  std::string out(valid);
  g_free(valid);
  if (out.empty()) return Err("IPC request names no command");
  return out;
}

}  // namespace qxr::shell
