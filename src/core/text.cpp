/*
 * Validates and repairs UTF-8, trims white space, splits lines and formats OS error numbers.
 * sequence_at is the shared step: is_valid_utf8, lossy_utf8 and trim_unicode walk their input one
 * sequence at a time with it, and trim_unicode passes each accepted sequence to decode and
 * is_white_space.
 */
#include "core/text.h"

#include <fmt/format.h>
#include <cstring>

namespace qxr::text {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes at i
// do not begin one. `*valid_prefix` receives how many bytes starting at i are
// a valid prefix of some sequence (the "maximal subpart" to replace).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* valid_prefix) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  *valid_prefix = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // Leads C0 and C1 are refused because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // These narrowed second-byte ranges refuse overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // A sequence cut off by the end of input is invalid, but valid_prefix still covers the bytes
    // seen so far.
    if (i + k >= s.size()) return 0;
    unsigned char t = b(k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    *valid_prefix = k + 1;
  }
  return need;
}

// Decodes the code point that ends at s[end) going backwards, for trimming.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Besides the listed code points, U+2000 through U+200A count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t prefix;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_at(bytes, i, &prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t prefix;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_at(bytes, i, &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping the valid prefix gives one marker per broken run: for a trailing "\xE2\x82",
      // prefix is 2, so both bytes become one marker.
      i += prefix;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string_view trim_unicode(std::string_view s) {
  // Invalid input is trimmed of ASCII blanks only.
  if (!is_valid_utf8(s)) return trim_ascii(s);
  std::size_t begin = 0, prefix;
  while (begin < s.size()) {
    std::size_t n = sequence_at(s, begin, &prefix);
    if (!is_white_space(decode(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(s, start, end - start))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view s) {
  // Vertical tab is not among these blanks, unlike in is_white_space.
  constexpr std::string_view blanks = " \t\n\f\r";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A "\r\n" ending counts as one line break.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    // A trailing newline adds no empty last line: "a\n" gives ["a"], while "a\n\nb" gives ["a",
    // "", "b"].
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace qxr::text
