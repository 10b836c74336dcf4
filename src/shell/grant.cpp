#include "shell/grant.h"

#include <fnmatch.h>

#include <array>

namespace qxr::shell {
namespace {

bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  const std::string text(label);
  for (const auto& p : patterns)
    if (::fnmatch(p.c_str(), text.c_str(), 0) == 0) return true;
  return false;
}

bool entry_matches(const GrantEntry& e, const Caller& caller) {
  if (e.origin == GrantEntry::Origin::Local ? !caller.local_origin : caller.local_origin)
    return false;
  return matches_any(e.windows, caller.window) || matches_any(e.webviews, caller.webview);
}

GrantEntry main_window_entry(std::optional<std::uint64_t> scope = std::nullopt) {
  GrantEntry e;
  e.windows = {"main"};
  e.scope = scope;
  return e;
}

}  // namespace

bool is_plugin_key(std::string_view key) {
  return key.starts_with("plugin:");
}

Result<std::vector<const GrantEntry*>> CommandGrant::check(std::string_view key,
                                                           const Caller& caller) const {
  std::vector<const GrantEntry*> out;
  if (!is_plugin_key(key) && !check_own_commands) return out;
  const std::string k(key);
  if (auto d = denied.find(k); d != denied.end())
    for (const auto& e : d->second)
      if (entry_matches(e, caller)) return Err("Command " + k + " not allowed by ACL");
  if (auto a = allowed.find(k); a != allowed.end())
    for (const auto& e : a->second)
      if (entry_matches(e, caller)) out.push_back(&e);
  if (out.empty()) return Err("Command " + k + " not allowed by ACL");
  return out;
}

CommandGrant build_command_grant() {
  // The shell core's application and event groups.
  static constexpr std::array<std::string_view, 11> kAllowed = {
      "plugin:app|bundle_type",       "plugin:app|identifier",      "plugin:app|name",
      "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|shell_version",
      "plugin:app|version",           "plugin:event|emit",          "plugin:event|emit_to",
      "plugin:event|listen",          "plugin:event|unlisten",
  };
  CommandGrant g;
  for (auto key : kAllowed) g.allowed[std::string(key)].push_back(main_window_entry());
  g.check_own_commands = false;
  return g;
}

}  // namespace qxr::shell
