// Host parsing for the URL parser: domains (to ASCII by UTS #46), IPv4 in all
// its number forms, IPv6, and the opaque hosts of non-special URLs. Internal
// to core/url.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/url.h"

namespace qxr::url::detail {

struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string text;  // the serialised host
};

// Parses the host text between "//" (and any userinfo) and the port or path.
// `special` selects domain parsing; otherwise the host is opaque.
Result<ParsedHost> parse_host(std::string_view input, bool special);

// Appends `c` to `out`, as "%XX" when `encode` is true.
void percent_encode_byte(std::string& out, unsigned char c, bool encode);

}  // namespace qxr::url::detail
