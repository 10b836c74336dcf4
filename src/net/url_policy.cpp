#include "net/url_policy.h"

namespace qxr::net {
namespace {

bool on_service_domain(std::string_view host) {
  std::string_view domain = service_domain();
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// A domain, an address or an opaque host; the empty host of "file:///x"
// is no host.
bool has_host(const url::Url& url) {
  return url.host_kind() != url::HostKind::None && url.host_kind() != url::HostKind::Empty;
}

}  // namespace

bool is_allowed_url(const url::Url& url) {
  if (!has_host(url)) return false;
  if (url.scheme() != "https") return false;
  std::string_view host = url.host();
  return host == object_storage_host() || on_service_domain(host);
}

Status check_api_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return Err("Invalid API URL");
  if (!has_host(*parsed)) return Err("API URL has no host");
  if (parsed->scheme() != "https") return Err("API URL must use https");
  if (on_service_domain(parsed->host())) return {};
  return Err("API URL host is not on the allowlist");
}

Status check_media_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return Err("Invalid media URL");
  if (!is_allowed_url(*parsed)) return Err("Media URL host is not on the allowlist");
  return {};
}

Status allowlist_redirect_policy(const http::RedirectStep& step) {
  static constexpr const char* kOffList = "redirected to a host that is not on the allowlist";
  // A target that is no web URL at all is refused as off the list, before
  // the chain's length counts.
  std::string_view scheme = step.target.scheme();
  if (scheme != "https" && scheme != "http") return Err(kOffList);
  if (step.chain.size() >= kMaxDownloadRequests) return Err("too many redirects");
  if (!is_allowed_url(step.target)) return Err(kOffList);
  return {};
}

}  // namespace qxr::net
