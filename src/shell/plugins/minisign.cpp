/*
 * Reads minisign public keys and signature files, given as plain text or as that text wrapped in
 * base64, into fixed-size fields, then checks an open file against a parsed signature. The file is
 * rewound and read in 64 KiB pieces. Prehashed ("ED") signatures hash the pieces with BLAKE2b-512
 * and check that digest with libsodium. Legacy ("Ed") signatures feed the pieces to Ed25519Stream,
 * which computes Ed25519 verification incrementally. Only after the file signature holds is the
 * second signature checked, over the file signature followed by the trusted comment. libsodium is
 * initialised once, on first use, through sodium_ready.
 */
#include "shell/plugins/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace qxr::shell::plugins {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The function-local static initialises once, even across threads; sodium_init answers -1 only
  // on failure, so a second caller reuses the cached answer.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<std::vector<std::uint8_t>> base64(std::string_view text) {
  // Each 4 characters decode to at most 3 bytes; the extra 3 is slack. A 56-character key line
  // gets 45 bytes and decodes to 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Decoding must consume the whole text: if `end` stops short, stray characters follow the base64
  // and the input is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Err("not valid base64");
  out.resize(len);
  return out;
}

// The file's own text: `text` itself when it already has a comment line,
// else `text` decoded from base64.
Result<std::string> file_text(std::string_view text) {
  // Otherwise line breaks and spaces are dropped before decoding, so wrapped base64 still decodes.
  if (text.starts_with(kUntrusted)) return std::string(text);
  std::string compact;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  QXR_TRY(auto bytes, base64(compact));
  return std::string(bytes.begin(), bytes.end());
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
  std::memcpy(to.data(), from, N);
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  // The bytes are printed from last to first: bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

}  // namespace

// Ed25519 (RFC 8032, the signature form libsodium makes) over a message
// that arrives in parts: k = SHA-512(R || A || M) mod L, and the signature
// holds when [S]B = R + [k]A. S must be below L; R and A must be canonical
// points of the prime-order group that are not of small order (what an
// honest signer always makes), so no other encoding of a signature passes.
Ed25519Stream::Ed25519Stream(const std::array<std::uint8_t, 64>& signature,
                             const std::array<std::uint8_t, 32>& key)
    : signature_(signature), key_(key) {
  // When libsodium fails to start, ready_ stays false, so update ignores its data and verify
  // answers false.
  ready_ = sodium_ready();
  if (ready_) {
    crypto_hash_sha512_init(&state_);
    // The hash is seeded with R (the signature's first 32 bytes) and then A, so update only has to
    // add M.
    crypto_hash_sha512_update(&state_, signature_.data(), 32);
    crypto_hash_sha512_update(&state_, key_.data(), key_.size());
  }
}

void Ed25519Stream::update(const std::uint8_t* data, std::size_t size) {
  if (ready_) crypto_hash_sha512_update(&state_, data, size);
}

bool Ed25519Stream::verify() {
  if (!ready_) return false;
  const std::uint8_t* r = signature_.data();
  const std::uint8_t* s = signature_.data() + 32;
  // S < L: reducing S modulo L leaves it as it is.
  std::array<std::uint8_t, 64> wide{};
  std::memcpy(wide.data(), s, 32);
  std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES> reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  if (sodium_memcmp(reduced.data(), s, 32) != 0) return false;
  // libsodium's check refuses encodings that are non-canonical, off the curve, of small order or
  // outside the main subgroup.
  if (crypto_core_ed25519_is_valid_point(r) != 1 ||
      crypto_core_ed25519_is_valid_point(key_.data()) != 1)
    return false;
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512_final(&state_, digest.data());
  // Finalising consumes the hash state; clearing ready_ makes any later update or verify a no-op
  // or false.
  ready_ = false;
  std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
  std::array<std::uint8_t, crypto_core_ed25519_BYTES> sb{}, ka{}, rhs{};
  // The noclamp forms multiply by S and k exactly as given; a nonzero return refuses the
  // signature.
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), key_.data()) != 0) return false;
  if (crypto_core_ed25519_add(rhs.data(), r, ka.data()) != 0) return false;
  return sodium_memcmp(sb.data(), rhs.data(), sb.size()) == 0;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto fail = [](std::string why) { return Err("the update public key is malformed: " + why); };
  auto whole = file_text(text);
  if (!whole) return fail(whole.error().message());
  auto ls = text::split_lines(*whole);
  if (ls.size() != 2 || !ls[0].starts_with(kUntrusted))
    return fail("expected a comment line and a key line");
  auto raw = base64(ls[1]);
  if (!raw) return fail("the key line is " + raw.error().message());
  // 42 bytes are the 2 algorithm bytes "Ed", the 8-byte id at offset 2 and the 32-byte key at
  // offset 10.
  if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the key line does not hold an Ed25519 key");
  MinisignKey key;
  copy_to(key.id, raw->data() + 2);
  copy_to(key.key, raw->data() + 10);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto fail = [](std::string why) { return Err("the update signature is malformed: " + why); };
  auto whole = file_text(text);
  if (!whole) return fail(whole.error().message());
  auto ls = text::split_lines(*whole);
  if (ls.size() != 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
    return fail("expected four lines: comment, signature, trusted comment, comment signature");
  auto sig = base64(ls[1]);
  if (!sig) return fail("the signature line is " + sig.error().message());
  // 74 bytes are 2 algorithm bytes, the 8-byte key id and the 64-byte signature, copied from
  // offsets 2 and 10.
  if (sig->size() != 74) return fail("the signature line has the wrong length");
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return fail("unknown signature algorithm");
  }
  copy_to(out.key_id, sig->data() + 2);
  copy_to(out.signature, sig->data() + 10);
  out.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = base64(ls[3]);
  if (!global) return fail("the comment signature line is " + global.error().message());
  if (global->size() != 64) return fail("the comment signature line has the wrong length");
  copy_to(out.comment_signature, global->data());
  return out;
}

Status verify_minisign_file(const MinisignSignature& s, const MinisignKey& key, int fd) {
  if (!sodium_ready()) return Err("the signature library could not be initialised");
  // The key ids are compared before any file is read, so a file signed with another key gets its
  // own message naming both ids.
  if (s.key_id != key.id)
    return Err(fmt::format("the update is signed with another key (key id {}, expected {})",
                           hex_id(s.key_id), hex_id(key.id)));
  // The descriptor may sit anywhere, so it is moved back to offset 0 before hashing.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return Err(std::string("cannot read the update package: ") + std::strerror(errno));

  // Legacy signatures cover the bytes themselves, prehashed ones their
  // hash; both are read in bounded memory.
  std::vector<std::uint8_t> buffer(1 << 16);
  // Feeds the whole file to `take` in buffer-sized pieces. Reads interrupted by a signal are
  // retried, and any other read error ends the check with that error.
  auto each_part = [&](auto&& take) -> Status {
    while (true) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(std::string("cannot read the update package: ") + std::strerror(errno));
      if (n == 0) return {};
      take(buffer.data(), static_cast<std::size_t>(n));
    }
  };
  bool good;
  if (s.prehashed) {
    crypto_generichash_state state;
    // BLAKE2b with no key and a 64-byte output: the digest the "ED" form signs.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    QXR_TRY_STATUS(each_part([&](const std::uint8_t* data, std::size_t size) {
      crypto_generichash_update(&state, data, size);
    }));
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    good = crypto_sign_verify_detached(s.signature.data(), hash.data(), hash.size(),
                                       key.key.data()) == 0;
  } else {
    Ed25519Stream stream(s.signature, key.key);
    QXR_TRY_STATUS(
        each_part([&](const std::uint8_t* data, std::size_t size) { stream.update(data, size); }));
    good = stream.verify();
  }
  if (!good) return Err("the update package does not match its signature");

  // The second signature covers the 64 signature bytes followed by the comment text, so altering
  // the comment or moving it to another signature fails here.
  std::vector<std::uint8_t> signed_comment(s.signature.begin(), s.signature.end());
  signed_comment.insert(signed_comment.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.comment_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0)
    return Err("the trusted comment of the update signature does not verify");
  return {};
}

}  // namespace qxr::shell::plugins
