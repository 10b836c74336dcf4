/*
 * Computes CRC32C incrementally by two routes that give the same value: a slice-by-eight table
 * built at compile time and, on x86-64, the SSE4.2 CRC32 instruction. extend() chooses between
 * them with a CPU check cached on first use. Both routes invert the running value on entry and
 * exit, so a result can be passed back in as `crc` to continue over more bytes, and either route
 * may continue what the other began.
 */
#include "services/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qxr::services::crc32c {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0] is the byte-at-a-time table; tables[k][b] is the CRC of byte b
// followed by k zero bytes, so that eight bytes take eight look-ups at once.
constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr Tables kTables = make_tables();

std::uint32_t load_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint32_t extend_with_table(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t c = ~crc;
  for (; size >= 8; p += 8, size -= 8) {
    const std::uint32_t lo = c ^ load_le32(p);
    const std::uint32_t hi = load_le32(p + 4);
    // The byte farthest from the end of the eight-byte block needs the most zero bytes after it.
    // So lo's low byte goes through tables[7] and hi's top byte goes through tables[0].
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
  }
  for (; size > 0; ++p, --size) c = kTables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)

bool has_instruction() {
  // This is computed on the first call only, because a function-local static initializer runs
  // once.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

__attribute__((target("sse4.2"))) std::uint32_t extend_with_instruction(std::uint32_t crc,
                                                                        const void* data,
                                                                        std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t c = ~crc;
  // Single bytes go first until p is 8-byte aligned, then whole words, then the tail. memcpy reads
  // each word without relying on that alignment.
  for (; size > 0 && reinterpret_cast<std::uintptr_t>(p) % 8 != 0; ++p, --size)
    c = _mm_crc32_u8(static_cast<std::uint32_t>(c), *p);
  for (; size >= 8; p += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    c = _mm_crc32_u64(c, word);
  }
  for (; size > 0; ++p, --size) c = _mm_crc32_u8(static_cast<std::uint32_t>(c), *p);
  return ~static_cast<std::uint32_t>(c);
}

#else

bool has_instruction() {
  return false;
}

std::uint32_t extend_with_instruction(std::uint32_t crc, const void* data, std::size_t size) {
  return extend_with_table(crc, data, size);
}

#endif

std::uint32_t extend(std::uint32_t crc, const void* data, std::size_t size) {
  return has_instruction() ? extend_with_instruction(crc, data, size)
                           : extend_with_table(crc, data, size);
}

}  // namespace qxr::services::crc32c
