/*
 * Keeps the process-wide known folders in a replaceable slot seeded with
 * make_system_known_folders; set_known_folders swaps it.
 */
#include "platform/known_folders.h"

#include "platform/replaceable.h"

namespace qxr::platform {
namespace {
Replaceable<KnownFolders> g_known_folders(make_system_known_folders);
}  // namespace

KnownFolders& known_folders() {
  return g_known_folders.get();
}

void set_known_folders(std::unique_ptr<KnownFolders> folders) {
  g_known_folders.replace(std::move(folders));
}

}  // namespace qxr::platform
