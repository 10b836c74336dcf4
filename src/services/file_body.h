// A local recording as the body of an upload: read from disk piece by piece
// while it is sent, so a file of several GB goes up in flat memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/result.h"
#include "services/file_identity.h"
#include "services/stored_object.h"

namespace qxr::services {

struct OpenedFile;

// What a file body has handed to its sender: the file it opened (as it was
// when opened: a later change of its size or modification time shows) and the
// CRC32C of the bytes read from it, in order.
struct BodyRead {
  FileIdentity file;
  std::uint64_t bytes = 0;
  ContentDigest digest;
  std::shared_ptr<OpenedFile> opened;  // kept open for md5_of_sent
};

// The MD5 (base64) of the bytes `read` handed to its sender, from a second
// read of the file the body opened (whatever its path names now). Fails
// when those bytes can no longer be read whole or are no longer the ones
// sent (their CRC32C differs): "the local file changed after it was sent".
Result<std::string> md5_of_sent(const BodyRead& read);

// Opens `file` and answers a body of its current size (the Content-Length).
// Fails with the system error text when the file cannot be opened. A read
// error, a file that ends early, or one whose size differs from it when its
// last byte is read (it grew meanwhile), fails the request that sends it.
// With `read`, every byte handed to the sender also passes through its
// CRC32C, so no second read is needed to prove what was sent.
Result<http::StreamBody> open_file_body(const std::filesystem::path& file, std::string content_type,
                                        std::shared_ptr<BodyRead> read = nullptr);

// A service's base URL with every trailing "/" removed, then `path`.
std::string service_endpoint(std::string_view base_url, std::string_view path);

// The file's final component when it is valid text; none otherwise (also
// when the path has no final component).
std::optional<std::string> upload_file_name(const std::filesystem::path& file);

}  // namespace qxr::services
