/*
 * Assembles the application context at startup. build_app_context fills the configuration, the
 * single window, the security policy, plugin settings, package details and page permissions, and
 * bundles them with the embedded assets and icon. content_security_policy joins directives built
 * from the hosts in settings. parse_semantic_version turns the build version text into numbers. A
 * development URL or build version that does not parse stops the program with panic.
 */
#include "shell/app_context.h"

#include <glib.h>

#include <charconv>

#include "core/build_config.h"
#include "core/panic.h"
#include "shell/app_settings.h"

namespace qxr::shell {
namespace {

constexpr const char* kProductName = "Quorvella AI";

// Allows the exact host only; https_any allows every subdomain of it and not the bare host.
std::string https(const std::string& host) {
  return "https://" + host;
}
std::string https_any(const std::string& host) {
  return "https://*." + host;
}

}  // namespace

// PolicyHosts is filled positionally, so this order must match its member declaration order.
PolicyHosts build_policy_hosts() {
  return PolicyHosts{
      settings::kMakerDomain,   settings::kObjectStorageHost, settings::kUserContentHost,
      settings::kAccountsHost,  settings::kOAuthTokenHost,    settings::kApisHost,
      settings::kSpeechApiHost, settings::kErrorIngestHost,   settings::kAnalyticsIngestHost,
      settings::kIpcOrigin,
  };
}

// connect-src admits the local development server on port 1420 over both http and ws, besides the
// configured hosts.
std::string content_security_policy(const PolicyHosts& h) {
  const std::vector<std::string> directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: " + https_any(h.user_content) + " " + https(h.object_storage) + " " +
          https_any(h.maker_domain),
      "media-src 'self' blob: data: " + https(h.object_storage),
      "connect-src 'self' " + h.ipc_origin +
          " http://localhost:1420 http://127.0.0.1:1420 ws://localhost:1420 "
          "ws://127.0.0.1:1420 " +
          https(h.maker_domain) + " " + https_any(h.maker_domain) + " wss://" + h.maker_domain +
          " wss://*." + h.maker_domain + " " + https(h.accounts) + " " + https(h.oauth_token) +
          " " + https(h.apis) + " " + https(h.object_storage) + " " + https(h.speech_api) +
          " wss://" + h.speech_api + " " + https_any(h.error_ingest) + " " +
          https_any(h.analytics_ingest),
      "frame-ancestors 'none'",
      "base-uri 'self'",
      "form-action 'self'",
      "object-src 'none'",
  };
  std::string out;
  // Joined with "; " and no trailing separator: directives "a" and "b" give "a; b".
  for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

std::vector<std::string> update_target_keys() {
  return {"linux-x86_64-deb", "linux-x86_64"};
}

// Splits off build metadata at the first '+', then the pre-release part at the first '-'. The rest
// must be three dot-separated decimal fields with no leading zeros. Example: "1.2.3-rc.1+b.5"
// gives 1, 2, 3, pre "rc.1", build "b.5".
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return Err("not a semantic version: " + std::string(text));
    auto field = rest.substr(0, dot);
    if (field.empty() || (field.size() > 1 && field[0] == '0'))
      return Err("not a semantic version: " + std::string(text));
    // A field too large for uint64 makes from_chars report out of range, and the text is rejected.
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), *parts[i]);
    if (ec != std::errc() || p != field.data() + field.size())
      return Err("not a semantic version: " + std::string(text));
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

AppContext build_app_context(EmbeddedAssetTable assets) {
  AppConfiguration config;
  config.product_name = kProductName;
  config.version = build::kVersion;
  config.identifier = std::string(kApplicationIdentifier);

  WindowSettings main;
  main.title = kProductName;
  main.width = 1280;
  main.height = 720;
  config.windows.push_back(main);

  config.security.csp = content_security_policy(build_policy_hosts());

  config.build.dev_url = "http://localhost:1420/";
  GError* error = nullptr;
  // The URL is parsed only as a check and released right away; on failure GLib fills error, whose
  // message goes to panic.
  GUri* dev = g_uri_parse(config.build.dev_url.c_str(), G_URI_FLAGS_NONE, &error);
  if (dev == nullptr)
    panic("development server URL does not parse: " + std::string(error->message));
  g_uri_unref(dev);
  config.build.frontend_dist = "../dist";

  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.ico"};

  config.plugins["deep-link"] = Json{{"desktop", Json{{"schemes", Json::array({"quorvella"})}}}};
  config.plugins["fs"] = Json{{"requireLiteralLeadingDot", true}};
  config.plugins["opener"] = Json{{"requireLiteralLeadingDot", true}};
  config.plugins["updater"] = Json{
      {"endpoints", Json::array({settings::kUpdateEndpoint})},
      {"pubkey", settings::kUpdatePublicKey},
      {"windows", Json{{"installMode", "passive"}}},
  };

  PackageDetails package;
  package.name = kProductName;
  auto version = parse_semantic_version(build::kVersion);
  // A build version that is not a valid semantic version stops the program before the package
  // details are built.
  if (!version) panic(version.error().message());
  package.version = *version;
  package.authors = std::string("Quorvella AI <support@") + settings::kMakerDomain + ">";
  package.description = "Quorvella AI - Meeting intelligence that powers workflows";
  package.package_name = "QuorvellaAI";

  // The manifests are parsed once, for the catalogue and the grant.
  PermissionCatalogue catalogue = build_permission_catalogue();
  // The grant is built from the catalogue before both are moved into PagePermissions.
  CommandGrant grant = build_command_grant(catalogue);
  PagePermissions permissions{std::move(catalogue), std::move(grant)};

  return AppContext{std::move(config), std::move(assets), default_window_icon(), std::move(package),
                    std::move(permissions)};
}

}  // namespace qxr::shell
