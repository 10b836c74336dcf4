// Which remote URLs the native half talks to: the product's own back-end
// services (SERVICE_DOMAIN and every host below it) and, for downloads, the
// object-storage API host exactly. Every check parses by the WHATWG rules
// and looks only at the normalised scheme and host.
#pragma once

#include <string_view>

#include "core/http.h"
#include "core/result.h"
#include "core/url.h"

namespace qxr::net {

// The build's host settings (core/build_config.h).
std::string_view service_domain();
std::string_view object_storage_host();

// True for an https URL whose host is the object-storage host, the service
// domain or a host below the service domain.
bool is_allowed_url(const url::Url& url);

// The base URL of a back-end service: https on the service domain or below
// it. The object-storage host is refused here.
Status check_api_url(std::string_view text);

// A URL to download: is_allowed_url.
Status check_media_url(std::string_view text);

// The longest redirect chain of a download, in requests.
inline constexpr std::size_t kMaxDownloadRequests = 5;

// The download client's redirect rule, for http::ClientOptions::redirects:
// at most kMaxDownloadRequests requests in a chain, every target allowed. A
// target whose scheme is not http or https is refused as off the list before
// the chain's length is looked at.
Status allowlist_redirect_policy(const http::RedirectStep& step);

}  // namespace qxr::net
