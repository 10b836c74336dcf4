/*
 * Builds file names that fit within kMaxFileNameBytes. Short ones pass unchanged; long ones keep a
 * prefix of the stem, then a 64-bit FNV-1a mark of the whole name, then the suffix.
 */
#include "recordings/file_names.h"

#include <cstdint>

#include <fmt/format.h>

namespace qxr::recordings {
namespace {

// Hashes the bytes of a and then b, the same as hashing their concatenation.
std::uint64_t fnv1a64(std::string_view a, std::string_view b) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::string_view part : {a, b}) {
    for (unsigned char c : part) {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

}  // namespace

std::string bounded_file_name(std::string_view stem, std::string_view suffix) {
  if (stem.size() + suffix.size() <= kMaxFileNameBytes)
    return std::string(stem) + std::string(suffix);
  const std::string mark = fmt::format("~{:016x}", fnv1a64(stem, suffix));
  // For a 300-byte stem and the suffix ".claim", the mark takes 17 bytes, so room is 255 - 17 - 6
  // = 232, and the result is exactly 255 bytes.
  const std::size_t room = kMaxFileNameBytes - mark.size() - suffix.size();
  std::size_t cut = stem.size() < room ? stem.size() : room;
  // Back to the first byte of a UTF-8 sequence.
  while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xc0) == 0x80)
    --cut;
  return std::string(stem.substr(0, cut)) + mark + std::string(suffix);
}

}  // namespace qxr::recordings
