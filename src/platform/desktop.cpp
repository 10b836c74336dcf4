/*
 * Keeps the process-wide desktop in a replaceable slot seeded with make_system_desktop;
 * set_desktop swaps it.
 */
#include "platform/desktop.h"

#include "platform/replaceable.h"

namespace qxr::platform {
namespace {
Replaceable<Desktop> g_desktop(make_system_desktop);
}  // namespace

Desktop& desktop() {
  return g_desktop.get();
}

void set_desktop(std::unique_ptr<Desktop> desktop) {
  g_desktop.replace(std::move(desktop));
}

}  // namespace qxr::platform
