// A local recording as the body of an upload: read from disk piece by piece
// while it is sent, so a file of several GB goes up in flat memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/result.h"

namespace qxr::services {

// Opens `file` and answers a body of its current size (the Content-Length).
// Fails with the system error text when the file cannot be opened. A read
// error, a file that ends early, or one whose size differs from it when its
// last byte is read (it grew meanwhile), fails the request that sends it.
Result<http::StreamBody> open_file_body(const std::filesystem::path& file,
                                        std::string content_type);

// A service's base URL with every trailing "/" removed, then `path`.
std::string service_endpoint(std::string_view base_url, std::string_view path);

// The file's final component when it is valid text; none otherwise (also
// when the path has no final component).
std::optional<std::string> upload_file_name(const std::filesystem::path& file);

}  // namespace qxr::services
