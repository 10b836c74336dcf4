// The proof that a store holds what an upload sent: the digests of the
// bytes as they are read for sending, and the check of the store's answer
// (the stored size and the checksums it names for the object it kept).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/result.h"

namespace qxr::services {

// The CRC32C (Castagnoli) of a byte stream, fed in order: computed as the
// bytes are handed to the sender, with the CPU's instruction where it has
// one, so that proving an upload costs its sender next to nothing.
class ContentDigest {
 public:
  void update(const char* data, std::size_t size);
  std::uint32_t crc32c() const { return crc32c_; }
  // In base64 of its big-endian bytes, as the storage service writes it.
  std::string crc32c_base64() const;

 private:
  std::uint32_t crc32c_ = 0;
};

// The MD5 of a byte stream, fed in order, in base64 (as the storage service
// writes it).
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const char* data, std::size_t size);
  std::string base64() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Checks a 2xx answer of the store against the `sent_bytes` bytes whose
// CRC32C is `sent`: the stored size ("x-goog-stored-content-length") must
// match, and the checksum of "x-goog-hash" that proves the content: its
// crc32c= where it names one, otherwise its md5=, which `sent_md5` gives
// for the bytes sent (called only then). The failure text, or none when
// what it names matches (also when it names nothing). What the text shows
// of the answer's values goes through `quote` (which scrubs and cuts them).
std::optional<std::string> stored_object_mismatch(
    const http::Response& reply, std::uint64_t sent_bytes, const ContentDigest& sent,
    const std::function<Result<std::string>()>& sent_md5,
    const std::function<std::string(std::string_view)>& quote);

// Whether the answer names a checksum of the stored object.
bool names_stored_checksum(const http::Response& reply);

}  // namespace qxr::services
