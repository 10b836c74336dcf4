// The folders that path commands and file-system scopes name by variable:
// "DOWNLOAD", "DOCUMENT", "HOME", "DATA", "LOCALDATA", "APPDATA",
// "APPLOCALDATA", "APPLOG", "TEMP", "RESOURCE".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qxr::shell {
struct AppContext;
}

namespace qxr::shell::plugins {

// The folder `name` stands for, whether or not it exists; none for a name
// this platform has no folder for.
std::optional<std::filesystem::path> base_directory(std::string_view name,
                                                    const AppContext& context);

}  // namespace qxr::shell::plugins
