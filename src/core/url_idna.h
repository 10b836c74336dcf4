// Domain to ASCII for the URL parser: UTS #46 processing, non-transitional,
// without the hyphen and DNS length checks. Internal to core/url.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qxr::url::detail {

// `domain` (UTF-8) in its ASCII form, lower-cased, or an
// "invalid international domain name" error.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace qxr::url::detail
