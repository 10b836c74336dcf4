/*
 * Maps a folder variable name to a path from the platform's known folders, with no check that it
 * exists. APPDATA, APPLOCALDATA and APPLOG put the configured identifier under the roaming data
 * folder, and RESOURCE is the folder of the running executable. An unknown name, or a folder the
 * platform cannot supply, gives none.
 */
#include "shell/plugins/folders.h"

#include <unistd.h>

#include "platform/known_folders.h"
#include "shell/app_context.h"

namespace qxr::shell::plugins {

namespace fs = std::filesystem;

std::optional<fs::path> base_directory(std::string_view name, const AppContext& context) {
  auto& known = platform::known_folders();
  auto app = [&](std::optional<fs::path> root) -> std::optional<fs::path> {
    if (!root) return std::nullopt;
    return *root / context.config.identifier;
  };
  if (name == "DOWNLOAD") return known.downloads();
  if (name == "DOCUMENT") return known.documents();
  if (name == "HOME") return known.profile();
  // DATA and LOCALDATA give the same roaming folder, and APPDATA and APPLOCALDATA give the same
  // app folder below it.
  if (name == "DATA" || name == "LOCALDATA") return known.roaming_app_data();
  if (name == "APPDATA" || name == "APPLOCALDATA") return app(known.roaming_app_data());
  if (name == "APPLOG") {
    auto d = app(known.roaming_app_data());
    if (d) *d /= "logs";
    return d;
  }
  if (name == "TEMP") return known.temp();
  if (name == "RESOURCE") {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
  }
  return std::nullopt;
}

}  // namespace qxr::shell::plugins
