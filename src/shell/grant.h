// The page's permission grant: which shell and plug-in commands
// ("plugin:NAME|COMMAND") the page may call, from which window and origin,
// and the scope lists that bound some of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qxr::shell {

// One way in which a command is granted.
struct GrantEntry {
  enum class Origin { Local, Remote };
  Origin origin = Origin::Local;
  std::string remote_pattern;          // for Origin::Remote
  std::vector<std::string> windows;    // wildcard patterns of window labels
  std::vector<std::string> webviews;   // wildcard patterns of webview labels
  std::optional<std::uint64_t> scope;  // key into CommandGrant::command_scopes
};

// Values a plug-in allows and denies; their form is the plug-in's.
struct ScopeLists {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// Who is calling: whether the page is one of the application's own, and the
// labels of its window and webview.
struct Caller {
  bool local_origin = false;
  std::string_view window;
  std::string_view webview;
};

struct CommandGrant {
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> global_scopes;
  bool check_own_commands = false;

  // The entries under which `caller` may run `key`. A plug-in key that no
  // entry allows, or that a matching denial names, fails with
  // "Command KEY not allowed by ACL". The program's own commands pass with
  // no entries while check_own_commands is off.
  Result<std::vector<const GrantEntry*>> check(std::string_view key, const Caller& caller) const;
};

// Whether `key` names a shell or plug-in command.
bool is_plugin_key(std::string_view key);

// The grant of window "main" for the application's own pages.
CommandGrant build_command_grant();

// What the page is allowed; part of the application context.
struct PagePermissions {
  CommandGrant grant;
};

}  // namespace qxr::shell
