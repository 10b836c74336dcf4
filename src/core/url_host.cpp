/*
 * Parses and serialises the host part of a URL. A bracketed input goes to the IPv6 parser, a
 * non-special scheme's host is kept opaque and percent-encoded, and a special scheme's host is
 * percent-decoded, mapped by domain_to_ascii, then read as IPv4 when its last label is a number,
 * else kept as a domain. Each path returns a ParsedHost of kind and serialised text, or an error
 * naming the reason. percent_encode_byte is also used by the URL parser for every component it
 * encodes.
 */
#include "core/url_host.h"

#include <algorithm>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text.h"
#include "core/url_idna.h"

namespace qxr::url::detail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Code points that no host may contain.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Code points that no domain may contain, beyond the forbidden host ones.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// A '%' with two hex digits becomes one byte; any other '%' is copied, so "%4" and "%zz" pass
// unchanged and "%41" becomes "A".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// One dot-separated part of an IPv4 address as a number, in decimal, octal
// ("0" prefix) or hexadecimal ("0x" prefix). Values past 2^32 are clamped
// since they fail anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is no number; a lone "0" stays decimal since both prefix tests need two
  // characters, and "0x" with nothing after reads as 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // Clamping keeps the running value from overflowing 64 bits on long inputs while it still
    // exceeds every limit parse_ipv4 checks.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Empty parts are kept: "a..b." gives "a", "", "b" and "", and an empty string gives one empty
// part, so the result is never empty.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// True when the last label (ignoring one trailing dot) reads as a number,
// which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is dropped before the last label is judged, so "1.2.3.4." still counts; an
  // empty host does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    // An all-digit label counts even when it does not parse, as "09", which is not octal, so such
    // hosts fail as IPv4 rather than pass as domains.
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<ParsedHost> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  // Only one trailing empty part is dropped; any other empty part fails as not a number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err("invalid IPv4 address: more than four parts");
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return Err("invalid IPv4 address: a part is not a number");
    numbers[i] = *n;
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (numbers[i] > 255) return Err("invalid IPv4 address: a part is out of range");
  }
  std::uint64_t last = numbers[parts.size() - 1];
  // The last part fills the bytes the earlier parts leave: up to 2^32 - 1 alone, up to 255 with
  // four parts.
  if (last >= (std::uint64_t{1} << (8 * (5 - parts.size())))) {
    return Err("invalid IPv4 address: out of range");
  }
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return ParsedHost{HostKind::Ipv4, std::move(out)};
}

Result<ParsedHost> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
  };
  const Error bad("invalid IPv6 address");
  // A leading ':' must be "::"; its position is recorded in `compress`.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress) return bad;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits; a fifth is not ':' or '.', so it fails below.
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A '.' means an embedded IPv4 address: the digits are read again as decimal from the piece's
    // start, and the address must fit the last two pieces.
    if (at(p) == '.') {
      if (length == 0) return bad;
      p -= length;
      if (piece > 6) return bad;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return bad;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return bad;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return bad;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A trailing single ':' after a piece fails.
      if (at(p) == -1) return bad;
    } else if (at(p) != -1) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Pieces read after "::" are swapped to the end: "1::2" reads 2 into index 2 with compress 2
    // and piece 3, and one swap moves it to index 7.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kLowerHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    // The previous piece already wrote its colon, so one more makes "::"; a run at the start
    // writes both, and a run reaching the last piece ends the text, as "[1::]".
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    unsigned v = address[i];
    bool started = false;
    // Lower-case hex without leading zeros; the last digit is always written, so a zero piece
    // prints "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out.push_back(kLowerHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return ParsedHost{HostKind::Ipv6, std::move(out)};
}

// Forbidden code points fail before anything is encoded; then only controls and bytes from 0x7F up
// are encoded, so "é" becomes "%C3%A9".
Result<ParsedHost> parse_opaque_host(std::string_view s) {
  for (char c : s) {
    if (is_forbidden_host(static_cast<unsigned char>(c))) {
      return Err("invalid host: forbidden code point");
    }
  }
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    percent_encode_byte(out, b, b <= 0x1F || b >= 0x7F);
  }
  return ParsedHost{HostKind::Opaque, std::move(out)};
}

}  // namespace

// The byte is written as is, or as '%' and two upper-case hex digits: 0x20 becomes "%20".
void percent_encode_byte(std::string& out, unsigned char c, bool encode) {
  if (!encode) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

Result<ParsedHost> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Err("invalid IPv6 address: unclosed");
    // Only the text between the brackets reaches the IPv6 parser; its serialised form adds them
    // back.
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Non-special hosts skip decoding and domain mapping; an empty one is returned as an empty
  // opaque host.
  if (!special) return parse_opaque_host(input);
  if (input.empty()) return Err("invalid host: empty");
  // Decoding comes before mapping, so "ex%61mple.com" is mapped as "example.com"; decoded bytes
  // that are not UTF-8 become U+FFFD.
  std::string domain = text::lossy_utf8(percent_decode(input));
  // The domain mapping keeps every forbidden code point as it is, so one in
  // the input fails the check after it anyway; checking first also keeps a
  // NUL from ending the text the IDNA library reads.
  auto forbidden = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return is_forbidden_domain(static_cast<unsigned char>(c)); });
  };
  if (forbidden(domain)) return Err("invalid host: forbidden code point");
  QXR_TRY(std::string ascii, domain_to_ascii(domain));
  if (forbidden(ascii)) return Err("invalid host: forbidden code point");
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ParsedHost{HostKind::Domain, std::move(ascii)};
}

}  // namespace qxr::url::detail
