// The application context, the grant, the embedded assets and the origin
// rules, without a window.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "fixtures/files.h"
#include "shell/app_context.h"
#include "shell/embedded_assets.h"
#include "shell/grant.h"
#include "shell/origin.h"
#include "shell/view_recovery.h"

namespace qxr::shell {
namespace {

namespace fs = std::filesystem;
using qxr::testing::read_file;

TEST(CommandGrant, AllowsGrantedKeysForTheMainWindowOfLocalPagesOnly) {
  // Each row pairs a key with a caller. The first field of Caller says whether the page is local.
  // The rows show that the "plugin:" prefix is matched exactly and case by case, that the labels
  // must be "main" exactly ("mainx" fails), and that keys outside that prefix, such as
  // "plugin_app|version" or "get_audio_devices", pass even from a remote page.
  const CommandGrant grant = build_command_grant();
  struct Row {
    std::string key;
    Caller caller;
    bool allowed;
  };
  const Caller main{true, "main", "main"};
  const std::vector<Row> rows = {
      {"plugin:app|version", main, true},
      {"plugin:app|name", main, true},
      {"plugin:event|listen", main, true},
      {"plugin:event|emit_to", main, true},
      {"plugin:app|version", Caller{false, "main", "main"}, false},  // remote page
      {"plugin:app|version", Caller{true, "other", "other"}, false},
      {"plugin:app|version", Caller{true, "mainx", "mainx"}, false},
      {"plugin:fs|remove", main, false},
      {"plugin:window|set_title", main, false},
      {"plugin:os|hostname", main, false},
      {"plugin:app|", main, false},
      {"plugin:App|version", main, false},
      {"get_audio_devices", Caller{false, "other", "other"}, true},  // program commands pass
      {"plugin_app|version", main, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key + " from " + std::string(r.caller.window));
    auto result = grant.check(r.key, r.caller);
    EXPECT_EQ(result.ok(), r.allowed);
    if (!result.ok()) {
      // Every refusal has one message shape, with the key put in as given.
      EXPECT_EQ(result.error().message(), "Command " + r.key + " not allowed by ACL");
    }
  }
}

TEST(CommandGrant, DenialWinsAndProgramCommandsAreCheckedOnlyWhenAsked) {
  CommandGrant grant = build_command_grant();
  const Caller main{true, "main", "main"};
  // Copying the key's first allowed entry into denied puts the same grant on both sides, and the
  // check still refuses it.
  grant.denied["plugin:app|version"].push_back(grant.allowed["plugin:app|version"].front());
  EXPECT_FALSE(grant.check("plugin:app|version", main).ok());
  // Only with this switch on do keys outside the plugin prefix need a grant. Without one they are
  // then refused with the usual message.
  grant.check_own_commands = true;
  auto own = grant.check("get_audio_devices", main);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().message(), "Command get_audio_devices not allowed by ACL");
}

TEST(ContentSecurityPolicy, NamesTheBuildHostsInTenDirectives) {
  // Each host lands in the directives that match its position in the list. The expected text has
  // ten directives, from default-src to object-src.
  PolicyHosts hosts{"maker.test",     "storage.test",   "content.test", "accounts.test",
                    "oauth.test",     "apis.test",      "speech.test",  "errors.test",
                    "analytics.test", "ipc://localhost"};
  const std::string csp = content_security_policy(hosts);
  EXPECT_EQ(
      csp,
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: https://*.content.test https://storage.test https://*.maker.test; "
      "media-src 'self' blob: data: https://storage.test; "
      "connect-src 'self' ipc://localhost http://localhost:1420 http://127.0.0.1:1420 "
      "ws://localhost:1420 ws://127.0.0.1:1420 https://maker.test https://*.maker.test "
      "wss://maker.test wss://*.maker.test https://accounts.test https://oauth.test "
      "https://apis.test https://storage.test https://speech.test wss://speech.test "
      "https://*.errors.test https://*.analytics.test; "
      "frame-ancestors 'none'; base-uri 'self'; form-action 'self'; object-src 'none'");
  const std::string product = content_security_policy(build_policy_hosts());
  EXPECT_NE(product.find("https://*.quorvella.ai"), std::string::npos);
  // The surrounding spaces make sure the IPC origin appears as a whole token in the middle of
  // connect-src.
  EXPECT_NE(product.find(" ipc://localhost "), std::string::npos);
}

TEST(ContentSecurityPolicy, ServedPolicyAddsGlobalAndPageHashesToScriptSrc) {
  EmbeddedAssetTable table;
  table.global_script_hashes = {"'sha256-G'"};
  // The global hashes come first and then those of the page, both added after what script-src
  // already holds.
  table.page_script_hashes["/index.html"] = {"'sha256-P1'", "'sha256-P2'"};
  struct Row {
    std::string policy, page, served;
  };
  const std::vector<Row> rows = {
      {"default-src 'self'; script-src 'self'; object-src 'none'", "/index.html",
       "default-src 'self'; script-src 'self' 'sha256-G' 'sha256-P1' 'sha256-P2'; object-src "
       "'none'"},
      {"script-src 'self'", "/other.html", "script-src 'self' 'sha256-G'"},
      {"default-src 'self'", "/other.html", "default-src 'self'; script-src 'self' 'sha256-G'"},
      {"default-src 'self'; worker-src-script-src x; script-src 'self'", "/other.html",
       "default-src 'self'; worker-src-script-src x; script-src 'self' 'sha256-G'"},
  };
  for (const auto& r : rows) EXPECT_EQ(policy_for_page(r.policy, table, r.page), r.served);
  EmbeddedAssetTable none;
  // With no hashes in the table, the policy is served as it is.
  EXPECT_EQ(policy_for_page("script-src 'self'", none, "/index.html"), "script-src 'self'");
}

TEST(EmbeddedAssets, EveryWebFileIsFoundByItsPathAndDecompressesToItsContent) {
  const EmbeddedAssetTable table = web_assets_table();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(QXR_WEB_DIR)) {
    if (!e.is_regular_file()) continue;
    // The key is the path relative to the web folder, written with '/' and a leading '/', the form
    // that table.find expects.
    const std::string key = "/" + fs::relative(e.path(), QXR_WEB_DIR).generic_string();
    on_disk.insert(key);
    const EmbeddedAsset* asset = table.find(key);
    ASSERT_NE(asset, nullptr) << key;
    EXPECT_EQ(asset->path, key);
    // The stored blob is never more than 15 bytes larger than the file it holds.
    EXPECT_LT(asset->compressed.size(), asset->size + 16);
    auto content = decompress(*asset);
    ASSERT_TRUE(content.ok()) << key;
    EXPECT_EQ(*content, read_file(e.path())) << key;
  }
  // Equal counts together with the lookups above mean the table holds no entry that is missing on
  // disk.
  EXPECT_EQ(table.assets.size(), on_disk.size());
  for (const char* missing : {"/", "", "/index.htm", "/index.html/", "index.html", "/IPC.JS"})
    EXPECT_EQ(table.find(missing), nullptr) << missing;
  // These views carry a NUL byte inside their length, so the lookup must compare the full length
  // and not stop at the NUL.
  EXPECT_EQ(table.find(std::string_view("/index.html\0x", 13)), nullptr);
  EXPECT_EQ(table.find(std::string_view("/index.html\0", 12)), nullptr);
  // The page's inline script is hashed for the policy.
  ASSERT_EQ(table.page_script_hashes.count("/index.html"), 1u);
  ASSERT_EQ(table.page_script_hashes.at("/index.html").size(), 1u);
  // The quoted prefix 'sha256- takes 8 characters, base64 of 32 bytes takes 44, and the closing
  // quote takes 1, which makes 53.
  EXPECT_EQ(table.page_script_hashes.at("/index.html")[0].size(), 53u);
}

TEST(EmbeddedAssets, DamagedBlobIsAnError) {
  const unsigned char junk[] = {1, 2, 3, 4};
  // Four bytes that are not a valid compressed stream, with 10 given as the size, must make
  // decompress fail instead of returning something.
  EmbeddedAsset asset{"/x.js", junk, 10};
  EXPECT_FALSE(decompress(asset).ok());
}

TEST(EmbeddedAssets, RequestPathsAndMediaTypes) {
  EXPECT_EQ(asset_key("/"), "/index.html");
  EXPECT_EQ(asset_key(""), "/index.html");
  // The query and fragment are removed before lookup.
  EXPECT_EQ(asset_key("/ipc.js?v=2#x"), "/ipc.js");
  EXPECT_EQ(asset_key("/a/b.css"), "/a/b.css");
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/worklets/caption-processor.js"), "text/javascript");
  EXPECT_EQ(content_type("/fonts/x.woff2"), "font/woff2");
  // The dot in the folder name does not count as an extension of "noext".
  EXPECT_EQ(content_type("/a.b/noext"), "application/octet-stream");
}

TEST(Origin, OwnPagesNavigationAndCommandNames) {
  struct Row {
    std::string uri;
    bool user_link;
    Navigation expected;
  };
  // Only the local scheme with host "localhost" exactly and a path is loaded, so a bare host and
  // "localhost.evil" are refused. Web and mail links go to the system only when the user followed
  // them. File, script and IPC URIs are always refused.
  const std::vector<Row> rows = {
      {"qxr://localhost/index.html", false, Navigation::Load},
      {"qxr://localhost/", false, Navigation::Load},
      {"qxr://localhost.evil/index.html", false, Navigation::Refuse},
      {"qxr://localhost", false, Navigation::Refuse},
      {"qxr://other/index.html", true, Navigation::Refuse},
      {"https://quorvella.ai/help", true, Navigation::OpenWithSystem},
      {"https://quorvella.ai/help", false, Navigation::Refuse},
      {"mailto:support@quorvella.ai", true, Navigation::OpenWithSystem},
      {"file:///etc/passwd", true, Navigation::Refuse},
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"ipc://localhost/get_audio_devices", true, Navigation::Refuse},
  };
  for (const auto& r : rows) EXPECT_EQ(choose_navigation(r.uri, r.user_link), r.expected) << r.uri;

  struct Caller {
    bool main_view;
    std::string uri;
    std::optional<std::string_view> origin;
    bool trusted;
  };
  const std::vector<Caller> callers = {
      {true, "qxr://localhost/index.html", std::nullopt, false},
      {true, "qxr://localhost/index.html", "", false},
      {true, "qxr://localhost/index.html", "qxr://localhost", true},
      {true, "qxr://localhost/index.html", "null", false},
      {true, "qxr://localhost/index.html", "https://evil.example", false},
      {true, "https://evil.example/", std::nullopt, false},
      {true, "qxr://localhost.evil/", "qxr://localhost.evil", false},
      {true, "", std::nullopt, false},
      {false, "qxr://localhost/index.html", "qxr://localhost", false},
  };
  for (const auto& c : callers)
    EXPECT_EQ(trusted_ipc_caller(c.main_view, c.uri, c.origin), c.trusted) << c.uri;

  EXPECT_EQ(start_uri("index.html"), "qxr://localhost/index.html");
}

TEST(Origin, IpcRequestNamesItsCommandByHeaderElsePath) {
  struct Row {
    std::string path;
    std::optional<std::string_view> header;
    std::optional<std::string> name;  // none: "IPC request names no command"
  };
  // The name is percent-decoded. A header, when present, takes precedence over the path, and an
  // empty header is an error and does not fall back to the path. A bare "/" or a decoded NUL names
  // nothing.
  const std::vector<Row> rows = {
      {"/plugin%3Aapp%7Cversion", std::nullopt, "plugin:app|version"},
      {"/get_audio_devices?x=1", std::nullopt, "get_audio_devices"},
      {"/", std::nullopt, std::nullopt},
      {"/a%00b", std::nullopt, std::nullopt},
      // A page's "." or ".." reaches the bridge as "/"; the header keeps it.
      {"/", ".", "."},
      {"/", "..", ".."},
      {"/other", "plugin%3Aapp%7Cname", "plugin:app|name"},
      {"/x", "", std::nullopt},
      {"/x", "a%00b", std::nullopt},
      // Not UTF-8: each byte that is not part of a character becomes U+FFFD.
      {"/a%FFb", std::nullopt,
       "a\xEF\xBF\xBD"
       "b"},
      {"/x", "%C3%28%E2%82", "\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    auto name = ipc_command_name(r.path, r.header);
    if (r.name) {
      // Comparing the error message when the call fails makes an unexpected error show up in the
      // mismatch text.
      EXPECT_EQ(name.ok() ? *name : name.error().message(), *r.name) << r.path;
    } else {
      ASSERT_FALSE(name.ok()) << r.path;
      EXPECT_EQ(name.error().message(), "IPC request names no command");
    }
  }
}

TEST(AppContext, HoldsTheProductIdentityWindowAndPlugins) {
  const AppContext ctx = build_app_context(web_assets_table());
  EXPECT_EQ(ctx.config.product_name, "Quorvella AI");
  EXPECT_EQ(ctx.config.version, "2.4.1");
  EXPECT_EQ(ctx.config.identifier, "com.quorvella.ai");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowSettings& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quorvella AI");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 720);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus);
  // None of the optional window sizes or positions is set.
  EXPECT_FALSE(w.min_width || w.min_height || w.x || w.y);
  EXPECT_EQ(ctx.package.version.major, 2u);
  EXPECT_EQ(ctx.package.version.minor, 4u);
  EXPECT_EQ(ctx.package.version.patch, 1u);
  // 4096 bytes of RGBA are 1024 pixels at four bytes each.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.config.plugins["deep-link"]["desktop"]["schemes"], Json::array({"quorvella"}));
  EXPECT_EQ(ctx.config.plugins["fs"], (Json{{"requireLiteralLeadingDot", true}}));
  EXPECT_EQ(ctx.config.plugins["opener"], (Json{{"requireLiteralLeadingDot", true}}));
  // Only deep-link, fs, opener and updater are configured.
  EXPECT_EQ(ctx.config.plugins.size(), 4u);
  const Json& updater = ctx.config.plugins["updater"];
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(updater.value("windows", Json()), (Json{{"installMode", "passive"}}));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(
      updater["endpoints"],
      Json::array({"https://quorvella.ai/en/download/desktop-app/updates/linux/latest.json"}));
  // The package-specific key comes before the generic one.
  EXPECT_EQ(update_target_keys(), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(std::string(kInstallerKind), "deb");
}

TEST(SemanticVersion, ParsesOnlyWellFormedVersions) {
  auto v = parse_semantic_version("2.4.1-beta.1+build.5");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "build.5");
  // The list covers a missing part, an extra part, a leading zero, an empty part and parts that
  // are not numbers.
  for (const char* bad : {"", "2.4", "2.4.1.0", "02.4.1", "2..1", "a.b.c", "2.4.x"})
    EXPECT_FALSE(parse_semantic_version(bad).ok()) << bad;
}

TEST(ReloadBudget, AllowsThreeReloadsInAnySixtySeconds) {
  struct Row {
    double at_s;
    bool allowed;
  };
  // Times are in seconds and are passed as microseconds. Refused attempts use no budget: 30 and
  // 59.9 are refused, yet 60 passes because the reload at 0 is then a minute old. After that 10,
  // 20 and 60 are in use, so 61 is refused. 70 and 80 each replace one that has aged out. At 201.5
  // the reloads at 200, 200.5 and 201 are all within the minute.
  const std::vector<Row> rows =
      {
          {0, true},     {10, true},  {20, true},     {30, false},
          {59.9, false}, {60, true},  // the reload at 0 s is a minute old
          {61, false},   {70, true},  {80, true},     {200, true},
          {200.5, true}, {201, true}, {201.5, false},
      };
  ReloadBudget budget;
  for (const auto& r : rows)
    EXPECT_EQ(budget.take(static_cast<std::int64_t>(r.at_s * 1e6)), r.allowed) << r.at_s;
}

TEST(StoppedPage, OffersAReloadOfThePageItReplaces) {
  const std::string page = stopped_page("qxr://localhost/index.html?a=1&b=\"2\"");
  EXPECT_NE(page.find("The view stopped"), std::string::npos);
  // The address is escaped for an HTML attribute, so '&' and '"' cannot end the href.
  EXPECT_NE(page.find(R"(<a href="qxr://localhost/index.html?a=1&amp;b=&quot;2&quot;">Reload</a>)"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace qxr::shell
