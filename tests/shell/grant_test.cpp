// The permission catalogue compiled from config/permissions and the grant
// resolved from the capability of window "main".
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "shell/app_settings.h"
#include "shell/grant.h"

namespace qxr::shell {
namespace {

// Turns every underscore into a dash, so "write_file" becomes "write-file". Permission identifiers
// are dashed while the command names they list keep underscores, and the pairing check below
// relies on that.
std::string dashed(std::string s) {
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

// Walks every manifest of the compiled catalogue. It tallies permissions, named sets and scoped
// permissions, and checks that identifiers are unique, that each command has an allow and a deny
// permission, and that set members resolve.
TEST(PermissionCatalogue, HasItsManifestsPermissionsAndSets) {
  const PermissionCatalogue catalogue = build_permission_catalogue();
  std::vector<std::string> keys;
  std::size_t permissions = 0, sets = 0, scoped = 0, fs_scoped = 0, opener_scoped = 0;
  std::map<std::string, std::size_t> named_sets;
  // Keys are collected in iteration order, and the expected list below is in lexicographic order
  // ("core" sorts before "core:app"), so the catalogue must yield them sorted.
  for (const auto& [key, m] : catalogue.manifests) {
    keys.push_back(key);
    EXPECT_EQ(m.default_set.identifier, "default") << key;
    EXPECT_TRUE(m.default_set.description.empty()) << key;
    permissions += m.permissions.size();
    sets += m.sets.size();
    if (!m.sets.empty()) named_sets[key] = m.sets.size();
    std::set<std::string> ids, commands;
    for (const auto& p : m.permissions) {
      // insert reports false for an identifier already seen in this manifest, which fails the test
      // for that duplicate.
      EXPECT_TRUE(ids.insert(p.identifier).second) << key << ":" << p.identifier;
      commands.insert(p.allow.begin(), p.allow.end());
      commands.insert(p.deny.begin(), p.deny.end());
      if (!p.scope) continue;
      ++scoped;
      EXPECT_TRUE(p.scope->deny.empty()) << p.identifier;
      const char* field = key == "fs" ? "path" : "url";
      // Each scope allow entry must hold the field named above. In the tally that follows, an fs
      // permission adds 1 to fs_scoped; any other adds the bool key == "opener" to opener_scoped.
      // A scoped permission of a third manifest therefore counts only in scoped.
      for (const auto& v : p.scope->allow) EXPECT_TRUE(v.contains(field)) << p.identifier;
      (key == "fs" ? fs_scoped : opener_scoped) += key == "fs" || key == "opener";
    }
    // Every command has its allow- and deny- permission.
    for (const auto& c : commands) {
      bool allow = false, deny = false;
      for (const auto& p : m.permissions) {
        // The allow permission must carry the dashed name and list the command first. The deny
        // permission must deny exactly that one command. Command "write_file" needs
        // "allow-write-file" and "deny-write-file".
        if (p.identifier == "allow-" + dashed(c) && !p.allow.empty() && p.allow[0] == c)
          allow = true;
        if (p.identifier == "deny-" + dashed(c) && p.deny == std::vector<std::string>{c})
          deny = true;
      }
      EXPECT_TRUE(allow && deny) << key << " " << c;
    }
    // Every member of a set names something that exists.
    std::vector<const PermissionSet*> all_sets = {&m.default_set};
    // Members of the default set are checked as well as members of the named sets.
    for (const auto& s : m.sets) all_sets.push_back(&s);
    for (const PermissionSet* s : all_sets)
      for (const auto& member : s->members) {
        // A member resolves as a permission of this manifest or as a named set of it.
        bool found = ids.contains(member);
        for (const auto& other : m.sets) found = found || other.identifier == member;
        if (key == "core")
          found = catalogue.manifests.contains(member.substr(0, member.rfind(':')));
        EXPECT_TRUE(found) << key << ": " << member;
      }
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview",
                                      "core:window", "deep-link", "dialog", "fs", "http",
                                      "notification", "opener", "os", "updater", "websocket"}));
  EXPECT_EQ(permissions, 549u);
  EXPECT_EQ(sets, 151u);
  // Only fs has named sets, and it holds all 151 of them.
  EXPECT_EQ(named_sets, (std::map<std::string, std::size_t>{{"fs", 151}}));
  // 76 scoped permissions are 75 from fs plus 1 from opener, so no other manifest has scoped
  // permissions.
  EXPECT_EQ(scoped, 76u);
  EXPECT_EQ(fs_scoped, 75u);
  EXPECT_EQ(opener_scoped, 1u);
  const auto& core = catalogue.manifests.at("core");
  EXPECT_TRUE(core.permissions.empty());
  // Core has no permissions of its own; its default set only points at the other core manifests'
  // defaults, in this order.
  EXPECT_EQ(core.default_set.members,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(CommandGrant, ResolvesTheCapabilityOfWindowMain) {
  const CommandGrant grant = build_command_grant();
  std::size_t entries = 0;
  std::map<std::string, std::size_t> per_plugin;
  std::map<std::string, std::size_t> doubled;
  for (const auto& [key, list] : grant.allowed) {
    ASSERT_FALSE(list.empty()) << key;
    entries += list.size();
    if (list.size() > 1) doubled[key] = list.size();
    auto bar = key.find('|');
    // Skips the seven characters of "plugin:" and stops at the bar, so "plugin:http|fetch" counts
    // under "http".
    ++per_plugin[key.substr(7, bar - 7)];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const GrantEntry& e = list[i];
      EXPECT_EQ(e.origin, GrantEntry::Origin::Local) << key;
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(e.webviews.empty()) << key;
      // Only the second fetch entry carries a scope, and its id 1 is the key of the one command
      // scope checked below.
      if (key == "plugin:http|fetch" && i == 1) {
        EXPECT_EQ(e.scope, std::optional<std::uint64_t>(1));
      } else {
        EXPECT_FALSE(e.scope) << key << " entry " << i;
      }
    }
  }
  EXPECT_EQ(grant.allowed.size(), 138u);
  // 138 keys hold 142 entries because the four doubled keys each add one more.
  EXPECT_EQ(entries, 142u);
  EXPECT_EQ(doubled,
            (std::map<std::string, std::size_t>{{"plugin:http|fetch", 2},
                                                {"plugin:opener|reveal_item_in_dir", 2},
                                                {"plugin:updater|check", 2},
                                                {"plugin:updater|download_and_install", 2}}));
  // These counts sum to 138, one per allowed key.
  EXPECT_EQ(per_plugin, (std::map<std::string, std::size_t>{{"app", 7},
                                                            {"deep-link", 1},
                                                            {"dialog", 5},
                                                            {"event", 4},
                                                            {"fs", 7},
                                                            {"http", 5},
                                                            {"image", 5},
                                                            {"menu", 22},
                                                            {"notification", 16},
                                                            {"opener", 2},
                                                            {"os", 7},
                                                            {"path", 8},
                                                            {"resources", 1},
                                                            {"tray", 11},
                                                            {"updater", 4},
                                                            {"websocket", 2},
                                                            {"webview", 5},
                                                            {"window", 26}}));
  for (const char* key :
       {"plugin:app|shell_version", "plugin:fs|open", "plugin:fs|write", "plugin:fs|write_file",
        "plugin:webview|set_webview_zoom", "plugin:window|internal_toggle_maximize",
        "plugin:window|title", "plugin:resources|close", "plugin:deep-link|get_current"})
    EXPECT_TRUE(grant.allowed.contains(key)) << key;
  // Commands that stay ungranted, including one without the "plugin:" prefix.
  for (const char* key :
       {"plugin:fs|remove", "plugin:os|hostname", "plugin:window|set_title", "plugin:window|close",
        "plugin:window|toggle_maximize", "plugin:opener|open_path", "get_audio_devices"})
    EXPECT_FALSE(grant.allowed.contains(key)) << key;
  EXPECT_TRUE(grant.denied.empty());
  EXPECT_FALSE(grant.check_own_commands);

  const std::string domain = settings::kMakerDomain;
  ASSERT_EQ(grant.command_scopes.size(), 1u);
  const ScopeLists& fetch = grant.command_scopes.at(1);
  EXPECT_EQ(fetch.allow,
            (std::vector<Json>{
                Json{{"url", std::string("https://") + settings::kObjectStorageHost}},
                Json{{"url", "https://" + domain}}, Json{{"url", "https://*." + domain}},
                Json{{"url", "http://localhost:*"}}, Json{{"url", "http://127.0.0.1:*"}}}));
  EXPECT_TRUE(fetch.deny.empty());

  ASSERT_EQ(grant.global_scopes.size(), 2u);
  // Global fs scope entries are plain path patterns, not objects with a "path" field.
  EXPECT_EQ(grant.global_scopes.at("fs").allow,
            (std::vector<Json>{Json("$DOWNLOAD/**"), Json("$DOCUMENT/**")}));
  EXPECT_TRUE(grant.global_scopes.at("fs").deny.empty());
  EXPECT_EQ(grant.global_scopes.at("opener").allow,
            (std::vector<Json>{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                               Json{{"url", "http://*"}}, Json{{"url", "https://*"}}}));
  EXPECT_TRUE(grant.global_scopes.at("opener").deny.empty());
}

TEST(CommandGrant, UnknownIdentifiersDoNotResolve) {
  const PermissionCatalogue catalogue = build_permission_catalogue();
  // A capability holding only an unknown permission of a known manifest, an unknown manifest, or a
  // bare manifest name must each fail to resolve.
  for (const char* id : {"fs:allow-everything", "nosuch:default", "fs"}) {
    Capability c{"x", true, {"main"}, {{id, {}}}};
    EXPECT_FALSE(resolve_grant(catalogue, c).ok()) << id;
  }
}

}  // namespace
}  // namespace qxr::shell
