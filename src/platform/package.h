// The installation's package identity.
#pragma once

namespace qxr::platform {

// True when the running program was installed as a package that gives it an
// identity of its own. Linux installs have none.
bool is_packaged();

}  // namespace qxr::platform
