#include "services/stored_object.h"

#include <openssl/evp.h>
#include <strings.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/text.h"

namespace qxr::services {
namespace {

constexpr std::string_view kHashHeader = "x-goog-hash";
constexpr std::string_view kStoredLengthHeader = "x-goog-stored-content-length";

std::array<std::uint32_t, 256> crc32c_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

std::string base64(const unsigned char* bytes, std::size_t size) {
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

struct ContentDigest::Md5 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Md5() { EVP_MD_CTX_free(ctx); }
};

ContentDigest::ContentDigest() : md5_(std::make_unique<Md5>()) {
  EVP_DigestInit_ex(md5_->ctx, EVP_md5(), nullptr);
}

ContentDigest::~ContentDigest() = default;

void ContentDigest::update(const char* data, std::size_t size) {
  static const auto table = crc32c_table();
  EVP_DigestUpdate(md5_->ctx, data, size);
  std::uint32_t c = crc32c_;
  for (std::size_t i = 0; i < size; ++i)
    c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (c >> 8);
  crc32c_ = c;
}

std::string ContentDigest::md5_base64() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX_copy_ex(copy, md5_->ctx);
  EVP_DigestFinal_ex(copy, out, &size);
  EVP_MD_CTX_free(copy);
  return base64(out, size);
}

std::string ContentDigest::crc32c_base64() const {
  const std::uint32_t c = crc32c_ ^ 0xFFFFFFFFu;
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
      static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  return base64(bytes, sizeof bytes);
}

bool names_stored_checksum(const http::Response& reply) {
  auto named = named_hashes(reply);
  return named.md5 || named.crc32c;
}

std::optional<std::string> stored_object_mismatch(
    const http::Response& reply, std::uint64_t sent_bytes, const ContentDigest& sent,
    const std::function<std::string(std::string_view)>& quote) {
  if (auto stored = reply.header(kStoredLengthHeader)) {
    std::string_view digits = text::trim_ascii(*stored);
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc() || end != digits.data() + digits.size())
      return fmt::format("the store named an unreadable stored size ({})", quote(digits));
    if (length != sent_bytes)
      return fmt::format("the store holds {} of {} bytes", length, sent_bytes);
  }
  auto named = named_hashes(reply);
  auto compare = [&quote](std::string_view kind, const std::optional<std::string>& stored,
                          const std::string& local) -> std::optional<std::string> {
    if (!stored || *stored == local) return std::nullopt;
    return fmt::format("the store's {} of the file ({}) differs from the local file's ({})", kind,
                       quote(*stored), local);
  };
  if (auto bad = compare("md5", named.md5, sent.md5_base64())) return bad;
  if (auto bad = compare("crc32c", named.crc32c, sent.crc32c_base64())) return bad;
  return std::nullopt;
}

}  // namespace qxr::services
