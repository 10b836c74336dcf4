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

// One permission of a manifest: the commands it allows and denies and the
// scope values it carries.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<ScopeLists> scope;
};

// A default or named set: the identifiers of its members, in order. A
// member is a permission or set of the same manifest, or one of another
// manifest written "MANIFEST:IDENTIFIER".
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

// What the shell core and each plug-in publish, by manifest key ("fs",
// "core:window", ...).
struct PermissionCatalogue {
  std::map<std::string, PermissionManifest> manifests;
};

// The catalogue compiled into the program.
PermissionCatalogue build_permission_catalogue();

// A capability: the permissions it names ("MANIFEST:IDENTIFIER", with the
// scope values given with each) for the windows and origin it covers.
struct CapabilityItem {
  std::string permission;
  ScopeLists values;
};
struct Capability {
  std::string identifier;
  bool local = true;
  std::vector<std::string> windows;
  std::vector<CapabilityItem> permissions;
};

// The capability of window "main" compiled into the program.
Capability build_main_capability();

// Resolves a capability over the catalogue: one entry per command of every
// permission it reaches, directly or through sets; scope values of a
// permission with commands become a command scope of their own, those of a
// permission without commands join its manifest's global scope. An unknown
// identifier fails.
Result<CommandGrant> resolve_grant(const PermissionCatalogue& catalogue,
                                   const Capability& capability);

// The grant of window "main" for the application's own pages, over the
// catalogue compiled into the program (the second form takes it built).
CommandGrant build_command_grant();
CommandGrant build_command_grant(const PermissionCatalogue& catalogue);

// The manifest key of a plug-in name ("window" is "core:window", "fs" is
// "fs"); empty for a name no manifest publishes.
std::string manifest_of_plugin(const PermissionCatalogue& catalogue, std::string_view plugin);

// What the page is allowed; part of the application context.
struct PagePermissions {
  PermissionCatalogue catalogue;
  CommandGrant grant;
};

}  // namespace qxr::shell
