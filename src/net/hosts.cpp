// The two host settings, alone in this file so that a test configuration can
// supply its own (see CMakeLists.txt).
#include "net/host_settings.h"
#include "net/url_policy.h"

namespace qxr::net {

std::string_view service_domain() {
  return host_settings::kServiceDomain;
}

std::string_view object_storage_host() {
  return host_settings::kObjectStorageHost;
}

}  // namespace qxr::net
