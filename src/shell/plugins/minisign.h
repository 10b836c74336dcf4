// Minisign signatures as the update facility checks them: an Ed25519 key
// with its 8-byte key id, a signature over the file itself ("Ed", legacy)
// or over its BLAKE2b-512 hash ("ED", prehashed), and a second signature
// over the first one followed by the trusted comment.
#pragma once

#include <array>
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

// Checks `signature` against `key` for the bytes read from the open file
// `fd` from its start to its end.
Status verify_minisign_file(const MinisignSignature& signature, const MinisignKey& key, int fd);

}  // namespace qxr::shell::plugins
