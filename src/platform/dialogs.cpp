/*
 * Keeps the process-wide dialogs in a replaceable slot seeded with make_system_dialogs;
 * set_dialogs swaps it.
 */
#include "platform/dialogs.h"

#include "platform/replaceable.h"

namespace qxr::platform {
namespace {
Replaceable<Dialogs> g_dialogs(make_system_dialogs);
}  // namespace

Dialogs& dialogs() {
  return g_dialogs.get();
}

void set_dialogs(std::unique_ptr<Dialogs> dialogs) {
  g_dialogs.replace(std::move(dialogs));
}

}  // namespace qxr::platform
