// The permission data of config/permissions, compiled in at build time.
#pragma once

#include <span>
#include <string_view>

namespace qxr::shell::permission_data {

// The JSON text of every manifest, in key order.
std::span<const std::string_view> manifests();
// The JSON text of the capability of window "main", host settings filled in.
std::string_view main_capability();

}  // namespace qxr::shell::permission_data
