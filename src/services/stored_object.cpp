/*
 * Produces the digests that prove an upload and checks a store's reply against them. ContentDigest
 * keeps a running CRC32C through crc32c::extend, and Md5 keeps a running OpenSSL MD5; both are
 * rendered in base64. named_hashes collects the crc32c= and md5= values from every x-goog-hash
 * header. stored_object_mismatch compares the stored length first, then the CRC32C, and falls back
 * to an MD5 that it asks for only when no CRC32C is named.
 */
#include "services/stored_object.h"

#include <openssl/evp.h>
#include <strings.h>

#include <charconv>

#include <fmt/format.h>

#include "core/text.h"
#include "services/crc32c.h"

namespace qxr::services {
namespace {

constexpr std::string_view kHashHeader = "x-goog-hash";
constexpr std::string_view kStoredLengthHeader = "x-goog-stored-content-length";

std::string base64(const unsigned char* bytes, std::size_t size) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, and it
  // returns the count without the NUL. So 4 CRC bytes need a buffer of 9 and give 8 characters,
  // and 16 MD5 bytes need 25 and give 24.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The checksums named by every "x-goog-hash" header ("crc32c=..., md5=...").
struct NamedHashes {
  std::optional<std::string> md5, crc32c;
};
NamedHashes named_hashes(const http::Response& reply) {
  NamedHashes out;
  for (const auto& header : reply.headers) {
    if (!same_word(header.name, kHashHeader)) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = text::trim_ascii(rest.substr(0, comma));
      // Items are split at commas and cut at the first '=', so base64 padding stays in the value:
      // "crc32c=AAAAAA==" gives key crc32c and value "AAAAAA==". Items without '=' are skipped,
      // and a later header or item naming the same key replaces the earlier value.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = item.substr(0, eq);
      std::string value(text::trim_ascii(item.substr(eq + 1)));
      if (same_word(key, "md5")) out.md5 = value;
      if (same_word(key, "crc32c")) out.crc32c = value;
    }
  }
  return out;
}

}  // namespace

void ContentDigest::update(const char* data, std::size_t size) {
  crc32c_ = crc32c::extend(crc32c_, data, size);
}

std::string ContentDigest::crc32c_base64() const {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(crc32c_ >> 24), static_cast<unsigned char>(crc32c_ >> 16),
      static_cast<unsigned char>(crc32c_ >> 8), static_cast<unsigned char>(crc32c_)};
  return base64(bytes, sizeof bytes);
}

struct Md5::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->ctx, EVP_md5(), nullptr);
}

Md5::~Md5() = default;

void Md5::update(const char* data, std::size_t size) {
  EVP_DigestUpdate(context_->ctx, data, size);
}

std::string Md5::base64() const {
  // Finalizes a copy so the running context stays open, which means update may still be called
  // after base64.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX_copy_ex(copy, context_->ctx);
  EVP_DigestFinal_ex(copy, out, &size);
  EVP_MD_CTX_free(copy);
  return services::base64(out, size);
}

bool names_stored_checksum(const http::Response& reply) {
  auto named = named_hashes(reply);
  return named.md5 || named.crc32c;
}

std::optional<std::string> stored_object_mismatch(
    const http::Response& reply, std::uint64_t sent_bytes, const ContentDigest& sent,
    const std::function<Result<std::string>()>& sent_md5,
    const std::function<std::string(std::string_view)>& quote) {
  if (auto stored = reply.header(kStoredLengthHeader)) {
    std::string_view digits = text::trim_ascii(*stored);
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The whole trimmed value must be decimal digits, so "1024x" or "-1" is unreadable. Without
    // this header the size goes unchecked.
    if (ec != std::errc() || end != digits.data() + digits.size())
      return fmt::format("the store named an unreadable stored size ({})", quote(digits));
    if (length != sent_bytes)
      return fmt::format("the store holds {} of {} bytes", length, sent_bytes);
  }
  auto named = named_hashes(reply);
  auto differs = [&quote](std::string_view kind, const std::string& stored,
                          const std::string& local) -> std::optional<std::string> {
    if (stored == local) return std::nullopt;
    return fmt::format("the store's {} of the file ({}) differs from the local file's ({})", kind,
                       quote(stored), local);
  };
  // The CRC32C, computed as the bytes went out, proves them whole; the MD5,
  // which would cost the sender several times the time of sending, is
  // computed only for a store that names no CRC32C.
  if (named.crc32c) return differs("crc32c", *named.crc32c, sent.crc32c_base64());
  if (named.md5) {
    auto local = sent_md5();
    // A failure to reread the sent bytes is itself reported as a mismatch, so the upload is not
    // taken as proven.
    if (!local)
      return fmt::format("the store's md5 of the file cannot be checked: {}",
                         local.error().message());
    return differs("md5", *named.md5, *local);
  }
  return std::nullopt;
}

}  // namespace qxr::services
