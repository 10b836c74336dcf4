// Minisign signatures as the update facility checks them: an Ed25519 key
// with its 8-byte key id, a signature over the file itself ("Ed", legacy)
// or over its BLAKE2b-512 hash ("ED", prehashed), and a second signature
// over the first one followed by the trusted comment.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qxr::shell::plugins {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> comment_signature{};
};

// A public key from the text of a minisign public key file (a comment line
// and the key line), or from that text encoded in base64 as a whole.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// A signature from the text of a minisign signature file, or from that
// text encoded in base64 as a whole.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks a plain Ed25519 signature over a message handed over in parts, in
// memory that does not grow with the message. Verifies once.
class Ed25519Stream {
 public:
  Ed25519Stream(const std::array<std::uint8_t, 64>& signature,
                const std::array<std::uint8_t, 32>& key);
  void update(const std::uint8_t* data, std::size_t size);
  bool verify();

 private:
  std::array<std::uint8_t, 64> signature_;
  std::array<std::uint8_t, 32> key_;
  crypto_hash_sha512_state state_{};
  bool ready_ = false;
};

// Checks `signature` against `key` for the bytes read from the open file
// `fd` from its start to its end, in bounded memory.
Status verify_minisign_file(const MinisignSignature& signature, const MinisignKey& key, int fd);

}  // namespace qxr::shell::plugins
