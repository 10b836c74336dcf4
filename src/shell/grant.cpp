/*
 * Builds and checks the page's command grant. The permission catalogue and the main capability are
 * parsed from JSON compiled into the program, and a parse or resolve failure panics. resolve_grant
 * walks each capability item through Reach to the permissions it reaches. It files every allowed
 * or denied command as "plugin:PLUGIN|COMMAND" with a GrantEntry carrying the capability's origin
 * and windows and, when scoped, a key into command_scopes. CommandGrant::check matches a caller
 * against those entries at call time.
 */
#include "shell/grant.h"

#include <fnmatch.h>

#include <set>

#include "core/panic.h"
#include "shell/permission_data.h"

namespace qxr::shell {
namespace {

// Patterns are shell wildcards matched by fnmatch with no flags, so "main*" matches both "main"
// and "main-2".
bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  const std::string text(label);
  for (const auto& p : patterns)
    if (::fnmatch(p.c_str(), text.c_str(), 0) == 0) return true;
  return false;
}

bool entry_matches(const GrantEntry& e, const Caller& caller) {
  // The entry's origin must agree with the caller's. After that, a match on either the window
  // label or the webview label is enough.
  if (e.origin == GrantEntry::Origin::Local ? !caller.local_origin : caller.local_origin)
    return false;
  return matches_any(e.windows, caller.window) || matches_any(e.webviews, caller.webview);
}

}  // namespace

bool is_plugin_key(std::string_view key) {
  return key.starts_with("plugin:");
}

Result<std::vector<const GrantEntry*>> CommandGrant::check(std::string_view key,
                                                           const Caller& caller) const {
  std::vector<const GrantEntry*> out;
  // Commands without the "plugin:" prefix pass with no entries unless check_own_commands is set.
  if (!is_plugin_key(key) && !check_own_commands) return out;
  const std::string k(key);
  // A matching denial wins over any allowance, whatever order the entries were added in.
  if (auto d = denied.find(k); d != denied.end())
    for (const auto& e : d->second)
      if (entry_matches(e, caller)) return Err("Command " + k + " not allowed by ACL");
  if (auto a = allowed.find(k); a != allowed.end())
    for (const auto& e : a->second)
      if (entry_matches(e, caller)) out.push_back(&e);
  if (out.empty()) return Err("Command " + k + " not allowed by ACL");
  return out;
}

namespace {

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

std::vector<Json> values(const Json& object, const char* key) {
  std::vector<Json> out;
  if (object.is_object() && object.contains(key))
    for (const auto& v : object[key]) out.push_back(v);
  return out;
}

// Sets read from "sets" get an empty description. A permission's "scope" object yields allow and
// deny lists, each empty when its key is absent.
PermissionManifest parse_manifest(const Json& doc) {
  PermissionManifest m;
  m.default_set.identifier = "default";
  m.default_set.members = texts(doc["default"]);
  for (const auto& p : doc["permissions"]) {
    Permission perm;
    perm.identifier = p["identifier"].get<std::string>();
    perm.allow = texts(p.value("allow", Json::array()));
    perm.deny = texts(p.value("deny", Json::array()));
    if (p.contains("scope"))
      perm.scope = ScopeLists{values(p["scope"], "allow"), values(p["scope"], "deny")};
    m.permissions.push_back(std::move(perm));
  }
  for (const auto& set : doc["sets"])
    m.sets.push_back(
        PermissionSet{set["identifier"].get<std::string>(), "", texts(set["permissions"])});
  return m;
}

// "core:window:default" is manifest "core:window", identifier "default".
std::pair<std::string, std::string> split_identifier(std::string_view qualified) {
  // Splitting at the last colon keeps a manifest key's own colon intact. Text without any colon
  // gives two empty strings.
  auto colon = qualified.rfind(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(qualified.substr(0, colon)), std::string(qualified.substr(colon + 1))};
}

std::string plugin_of_manifest(std::string_view manifest) {
  if (manifest.starts_with("core:")) return std::string(manifest.substr(5));
  return std::string(manifest);
}

// Walks one capability item: every permission it reaches, once each, in the
// order reached.
class Reach {
 public:
  explicit Reach(const PermissionCatalogue& catalogue) : catalogue_(catalogue) {}

  Status visit(const std::string& manifest, const std::string& identifier) {
    // A permission or set already visited in this walk is skipped, which ends cycles between sets
    // and reports each permission once.
    if (!seen_.insert(manifest + ":" + identifier).second) return {};
    auto m = catalogue_.manifests.find(manifest);
    if (m == catalogue_.manifests.end()) return Err("unknown permission manifest: " + manifest);
    const PermissionManifest& man = m->second;
    // "default" always means the default set. Other identifiers search named sets before
    // permissions, so a set wins over a permission with the same identifier.
    if (identifier == "default") return visit_members(manifest, man.default_set.members);
    for (const auto& set : man.sets)
      if (set.identifier == identifier) return visit_members(manifest, set.members);
    for (const auto& p : man.permissions)
      if (p.identifier == identifier) {
        // Stores a pointer into the catalogue, which must outlive this Reach and its results.
        reached_.push_back({manifest, &p});
        return {};
      }
    return Err("unknown permission: " + manifest + ":" + identifier);
  }

  struct Reached {
    std::string manifest;
    const Permission* permission;
  };
  const std::vector<Reached>& reached() const { return reached_; }

 private:
  Status visit_members(const std::string& manifest, const std::vector<std::string>& members) {
    for (const auto& member : members) {
      auto [other, id] = split_identifier(member);
      // A member is read as "MANIFEST:IDENTIFIER" only when its prefix is a known manifest.
      // "allow-read", or "x:y" with no manifest "x", is looked up whole in the current manifest.
      QXR_TRY_STATUS(other.empty() || !catalogue_.manifests.contains(other)
                         ? visit(manifest, member)
                         : visit(other, id));
    }
    return {};
  }

  const PermissionCatalogue& catalogue_;
  std::set<std::string> seen_;
  std::vector<Reached> reached_;
};

void append(std::vector<Json>& to, const std::vector<Json>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  for (std::string_view text : permission_data::manifests()) {
    auto doc = json::parse(text);
    if (!doc) panic("permission manifest does not parse: " + doc.error().message());
    // Manifests are keyed by their "manifest" field, and a later one with the same key replaces
    // the earlier.
    catalogue.manifests[(*doc)["manifest"].get<std::string>()] = parse_manifest(*doc);
  }
  return catalogue;
}

Capability build_main_capability() {
  auto doc = json::parse(permission_data::main_capability());
  if (!doc) panic("capability does not parse: " + doc.error().message());
  Capability c;
  c.identifier = (*doc)["identifier"].get<std::string>();
  c.local = (*doc).value("local", true);
  c.windows = texts((*doc)["windows"]);
  for (const auto& item : (*doc)["permissions"]) {
    if (item.is_string()) {
      c.permissions.push_back({item.get<std::string>(), {}});
      continue;
    }
    c.permissions.push_back({item["identifier"].get<std::string>(),
                             ScopeLists{values(item, "allow"), values(item, "deny")}});
  }
  return c;
}

Result<CommandGrant> resolve_grant(const PermissionCatalogue& catalogue,
                                   const Capability& capability) {
  CommandGrant g;
  GrantEntry base;
  base.origin = capability.local ? GrantEntry::Origin::Local : GrantEntry::Origin::Remote;
  base.windows = capability.windows;
  std::uint64_t next_scope = 1;
  for (const auto& item : capability.permissions) {
    auto [manifest, identifier] = split_identifier(item.permission);
    // A fresh Reach is built per item, so de-duplication holds within one item only; a permission
    // reached by two items is filed twice.
    Reach reach(catalogue);
    QXR_TRY_STATUS(reach.visit(manifest, identifier));
    for (const auto& [man, p] : reach.reached()) {
      ScopeLists scope = p->scope.value_or(ScopeLists{});
      // Values given with the capability belong to the permission it names.
      if (reach.reached().size() == 1 || p->identifier == identifier) {
        append(scope.allow, item.values.allow);
        append(scope.deny, item.values.deny);
      }
      const bool scoped = !scope.allow.empty() || !scope.deny.empty();
      // A permission with no commands only carries scope values, which are pooled under its
      // manifest key in global_scopes.
      if (p->allow.empty() && p->deny.empty()) {
        if (scoped) {
          ScopeLists& global = g.global_scopes[man];
          append(global.allow, scope.allow);
          append(global.deny, scope.deny);
        }
        continue;
      }
      GrantEntry entry = base;
      if (scoped) {
        // Scope keys start at 1 and rise by one per scoped permission, so each entry's key names
        // that permission's own lists.
        entry.scope = next_scope;
        g.command_scopes[next_scope++] = scope;
      }
      // Manifest "core:window" gives the prefix "plugin:window|", matching the keys callers send.
      const std::string prefix = "plugin:" + plugin_of_manifest(man) + "|";
      for (const auto& c : p->allow) g.allowed[prefix + c].push_back(entry);
      for (const auto& c : p->deny) g.denied[prefix + c].push_back(entry);
    }
  }
  g.check_own_commands = false;
  return g;
}

CommandGrant build_command_grant() {
  return build_command_grant(build_permission_catalogue());
}

CommandGrant build_command_grant(const PermissionCatalogue& catalogue) {
  auto grant = resolve_grant(catalogue, build_main_capability());
  if (!grant) panic("the capability does not resolve: " + grant.error().message());
  return std::move(*grant);
}

std::string manifest_of_plugin(const PermissionCatalogue& catalogue, std::string_view plugin) {
  // The bare name is tried before the "core:" form, so a manifest published under the bare name
  // wins.
  for (std::string key : {std::string(plugin), "core:" + std::string(plugin)})
    if (catalogue.manifests.contains(key)) return key;
  return {};
}

}  // namespace qxr::shell
