// How audio recordings are named and where in the recordings folder
// (recordings/paths.h) they go.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qxr::audio {

// Refuses a path holding a NUL character, which no file name can hold:
// "Invalid path: {}" with the path as given.
Status refuse_nul_in_path(std::string_view path);

// Creates the folder (with its parents) when it does not exist, then checks
// that it is a folder and that a file can be written in it (".write_test",
// deleted again).
Status ensure_writable_dir(const std::filesystem::path& folder);

// "recording_" + the UTC time as %Y-%m-%d_%H-%M-%S + "." + the lower-cased
// format.
std::string generate_recording_filename(std::string_view format);

// The recordings folder (made writable) joined with a fresh file name.
Result<std::filesystem::path> default_recording_path(std::string_view format);

// A plain relative path from the page inside the recordings folder, with the
// folders it names created. Refuses ".." anywhere and anything absolute, with
// a drive or network prefix, or beginning with a separator: "Unsafe
// recording path: {}"; then a NUL anywhere (refuse_nul_in_path).
Result<std::filesystem::path> resolve_recording_path(std::string_view path);

}  // namespace qxr::audio
