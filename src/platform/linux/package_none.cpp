#include "platform/package.h"

namespace qxr::platform {

// Linux packages (deb and the like) give a program no identity of its own.
bool is_packaged() {
  return false;
}

}  // namespace qxr::platform
