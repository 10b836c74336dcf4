// Domain to ASCII on top of libidn2.
//
// libidn2's non-transitional lookup performs the UTS #46 mapping and checks,
// and then adds IDNA2008's own label tests, which reject more than UTS #46
// does: hyphens at the ends of a label or in its third and fourth places,
// symbols that IDNA2008 disallows (U+2603 SNOWMAN), CONTEXTO rules, long
// labels. So each label is converted on its own; a label that libidn2
// refuses for one of those reasons only is mapped again in a form that
// skips them, and then checked and Punycode-encoded here.
#include "core/url_idna.h"

#include <idn2.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/utf8.h"

namespace qxr::url::detail {
namespace {

using CodePoints = std::vector<char32_t>;

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_alabel(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Decodes well-formed UTF-8 (the parser hands over nothing else).
CodePoints decode_utf8(std::string_view s) {
  CodePoints out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::string encode_utf8(const CodePoints& cps) {
  std::string out;
  for (char32_t cp : cps) text::append_utf8(out, cp);
  return out;
}

// Punycode (RFC 3492).
constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMaxInt = 0xFFFFFFFF;

// Punycode takes time quadratic in a label's length; non-ASCII labels past
// this many code points are refused rather than converted (DNS allows 63
// bytes).
constexpr std::size_t kMaxLabelCodePoints = 1024;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

char encode_digit(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
}

std::optional<std::string> punycode_encode(const CodePoints& input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    std::uint32_t m = kMaxInt;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if ((m - n) > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        out.push_back(encode_digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(encode_digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<CodePoints> punycode_decode(std::string_view input) {
  CodePoints out;
  std::size_t b = input.rfind('-');
  std::size_t start = 0;
  if (b != std::string_view::npos && b > 0) {
    for (std::size_t i = 0; i < b; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(input[i]));
    }
    start = b + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t in = start; in < input.size();) {
    std::uint32_t old_i = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      char c = input[in++];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<std::uint32_t>(c - 'A');
      } else {
        return std::nullopt;
      }
      if (digit > (kMaxInt - i) / w) return std::nullopt;
      i += digit * w;
      std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    auto length = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > kMaxInt - n) return std::nullopt;
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, n);
    ++i;
  }
  return out;
}

// idn2_lookup_u8 on `text`; the result code and, on success, the output.
// libidn2's check that its Punycode decodes again is left out: its decoder
// refuses ASCII other than letters, digits and hyphens ("!\u0155"), which
// UTS #46 without the STD3 rules allows. A-labels are checked here instead.
int lookup(const std::string& text, int flags, std::string* out) {
  // libidn2 reads up to the first NUL: refuse one rather than map a prefix.
  if (text.find('\0') != std::string::npos) return IDN2_ENCODING_ERROR;
  char* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()),
                          reinterpret_cast<uint8_t**>(&raw), flags | IDN2_NO_ALABEL_ROUNDTRIP);
  std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
  if (rc == IDN2_OK && out != nullptr) *out = raw;
  return rc;
}

// Codes by which libidn2 refuses labels that UTS #46, as the URL parser
// applies it, may accept.
bool is_stricter_than_uts46(int rc) {
  switch (rc) {
    case IDN2_DISALLOWED:
    case IDN2_CONTEXTO:
    case IDN2_CONTEXTO_NO_RULE:
    case IDN2_UNASSIGNED:
    case IDN2_HYPHEN_STARTEND:
    case IDN2_2HYPHEN:
      return true;
    default:
      return false;
  }
}

bool is_deviation(char32_t c) {
  return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D;
}

// Scripts written right to left, whose labels need the Bidi rule.
bool is_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF);
}

Error invalid(int rc) {
  return Error(std::string("invalid international domain name: ") + idn2_strerror(rc));
}
Error invalid(const char* why) {
  return Error(std::string("invalid international domain name: ") + why);
}

// The UTS #46 mapping of `label` without IDNA2008's extra tests and without
// the hyphen tests: the label is mapped between two ASCII letters by the
// transitional processing, which differs from the non-transitional one only
// on the deviation characters, refused here.
Result<CodePoints> map_leniently(const CodePoints& label) {
  for (char32_t c : label) {
    if (is_deviation(c)) return invalid("deviation character with a refused label");
  }
  std::string wrapped = "x" + encode_utf8(label) + "x";
  std::string mapped;
  int rc = lookup(wrapped, IDN2_TRANSITIONAL, &mapped);
  if (rc != IDN2_OK) return invalid(rc);
  CodePoints cps;
  if (is_alabel(mapped)) {
    auto decoded = punycode_decode(std::string_view(mapped).substr(4));
    if (!decoded) return invalid("bad Punycode");
    cps = std::move(*decoded);
  } else {
    cps = decode_utf8(mapped);
  }
  if (cps.size() < 2 || cps.front() != 'x' || cps.back() != 'x') return invalid("mapping");
  cps.erase(cps.begin());
  cps.pop_back();
  if (cps.empty()) return cps;
  for (char32_t c : cps) {
    if (c == '.') return invalid("label maps to a dot");
    if (is_right_to_left(c)) return invalid("right-to-left label with a refused form");
  }
  // A label may not start with a combining mark; libidn2 says so of the
  // first code point alone.
  std::string first;
  text::append_utf8(first, cps.front());
  if (lookup(first, IDN2_TRANSITIONAL, nullptr) == IDN2_LEADING_COMBINING) {
    return invalid(IDN2_LEADING_COMBINING);
  }
  return cps;
}

bool is_too_long(int rc) {
  return rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
}

// libidn2's output for one label as code points; a mapping may have put
// dots in it.
Result<CodePoints> output_code_points(std::string_view out) {
  CodePoints cps;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = std::min(out.find('.', start), out.size());
    std::string_view piece = out.substr(start, end - start);
    if (is_alabel(piece)) {
      auto decoded = punycode_decode(piece.substr(4));
      if (!decoded) return invalid("bad Punycode");
      cps.insert(cps.end(), decoded->begin(), decoded->end());
    } else {
      for (char c : piece) cps.push_back(static_cast<unsigned char>(c));
    }
    if (end < out.size()) cps.push_back('.');
    start = end + 1;
  }
  return cps;
}

Result<CodePoints> map_label(const CodePoints& label, bool whole);

// A label too long for libidn2, mapped in pieces that each start at an ASCII
// code point: nothing composes with or reorders around one, so the pieces'
// normal forms join into the label's. The Bidi rule looks at the whole
// label, so right-to-left labels are refused here.
Result<CodePoints> map_in_pieces(const CodePoints& label) {
  if (label.size() > kMaxLabelCodePoints) return invalid("label too long");
  for (char32_t c : label) {
    if (is_right_to_left(c)) return invalid("right-to-left label too long to check");
  }
  CodePoints mapped;
  for (std::size_t i = 0; i < label.size();) {
    std::size_t j = i + 1;
    while (j < label.size() && label[j] >= 0x80) ++j;
    CodePoints piece(label.begin() + static_cast<std::ptrdiff_t>(i),
                     label.begin() + static_cast<std::ptrdiff_t>(j));
    if (j - i == 1 && piece[0] < 0x80) {
      mapped.push_back(static_cast<unsigned char>(ascii_lower(static_cast<char>(piece[0]))));
    } else {
      QXR_TRY(CodePoints part, map_label(piece, false));
      mapped.insert(mapped.end(), part.begin(), part.end());
    }
    i = j;
  }
  return mapped;
}

// The UTS #46 mapping of one label, checked as URLs need it. `whole` is
// false for the pieces of a long label.
Result<CodePoints> map_label(const CodePoints& label, bool whole) {
  std::string out;
  int rc = lookup(encode_utf8(label), IDN2_NONTRANSITIONAL, &out);
  if (rc == IDN2_OK) return output_code_points(out);
  if (is_stricter_than_uts46(rc)) return map_leniently(label);
  if (whole && is_too_long(rc)) return map_in_pieces(label);
  return invalid(rc);
}

// One label (split at the four full stops) to ASCII.
Result<std::string> label_to_ascii(std::string_view label) {
  if (is_ascii(label) && !is_alabel(label)) return ascii_lowered(label);
  if (is_alabel(label)) {
    if (label.size() > kMaxLabelCodePoints) return invalid("label too long");
    // An A-label must decode to a label that is valid as it is, and encode
    // back to itself.
    std::string lowered = ascii_lowered(label);
    auto decoded = punycode_decode(std::string_view(lowered).substr(4));
    if (!decoded) return invalid("bad Punycode");
    bool ascii = true;
    for (char32_t c : *decoded) ascii = ascii && c < 0x80;
    if (ascii) return invalid("A-label without non-ASCII code points");
    QXR_TRY(CodePoints mapped, map_label(*decoded, true));
    auto again = punycode_encode(*decoded);
    if (mapped != *decoded || !again || *again != lowered.substr(4)) {
      return invalid("A-label is not in its valid form");
    }
    return lowered;
  }
  QXR_TRY(CodePoints mapped, map_label(decode_utf8(label), true));
  // Encode each label of the mapping (a mapping may add dots).
  std::string out;
  CodePoints part;
  for (std::size_t i = 0; i <= mapped.size(); ++i) {
    if (i < mapped.size() && mapped[i] != '.') {
      part.push_back(mapped[i]);
      continue;
    }
    bool ascii = true;
    for (char32_t c : part) ascii = ascii && c < 0x80;
    if (ascii) {
      out += encode_utf8(part);
    } else {
      auto encoded = punycode_encode(part);
      if (!encoded) return invalid("Punycode overflow");
      out += "xn--" + *encoded;
    }
    if (i < mapped.size()) out.push_back('.');
    part.clear();
  }
  return out;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (is_ascii(domain)) {
    bool alabel = false;
    std::size_t start = 0;
    while (start <= domain.size()) {
      std::size_t end = std::min(domain.find('.', start), domain.size());
      alabel = alabel || is_alabel(domain.substr(start, end - start));
      start = end + 1;
    }
    if (!alabel) out = ascii_lowered(domain);
  }
  if (out.empty()) {
    // Labels end at U+002E, U+3002, U+FF0E and U+FF61.
    const CodePoints cps = decode_utf8(domain);
    std::string label;
    for (std::size_t i = 0; i <= cps.size(); ++i) {
      char32_t c = i < cps.size() ? cps[i] : 0;
      bool stop = c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
      if (i < cps.size() && !stop) {
        text::append_utf8(label, c);
        continue;
      }
      QXR_TRY(std::string ascii, label_to_ascii(label));
      out += ascii;
      if (stop) out.push_back('.');
      label.clear();
    }
  }
  if (out.empty()) return Err("invalid international domain name: empty");
  return out;
}

}  // namespace qxr::url::detail
