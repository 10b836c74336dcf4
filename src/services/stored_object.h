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

namespace qxr::services {

// MD5 and CRC32C (Castagnoli) of a byte stream, fed in order.
class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  void update(const char* data, std::size_t size);
  // The digests of everything fed so far, each in base64 of its big-endian
  // bytes (as the storage service writes them).
  std::string md5_base64() const;
  std::string crc32c_base64() const;

 private:
  struct Md5;
  std::unique_ptr<Md5> md5_;
  std::uint32_t crc32c_ = 0xFFFFFFFFu;
};

// Checks a 2xx answer of the store against the `sent_bytes` bytes whose
// digests are `sent`: the stored size ("x-goog-stored-content-length") and
// every checksum of "x-goog-hash" (md5=, crc32c=) that it names must match.
// The failure text, or none when all it names matches (also when it names
// nothing). What the text shows of the answer's values goes through
// `quote` (which scrubs and cuts them).
std::optional<std::string> stored_object_mismatch(
    const http::Response& reply, std::uint64_t sent_bytes, const ContentDigest& sent,
    const std::function<std::string(std::string_view)>& quote);

// Whether the answer names a checksum of the stored object.
bool names_stored_checksum(const http::Response& reply);

}  // namespace qxr::services
