#include "telemetry/scrub.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "core/build_config.h"
#include "core/utf8.h"

namespace qxr::report {
namespace {

void scrub_text(std::string& text) {
  if (is_sensitive_text(text)) {
    text = kScrubbed;
  } else if (text.size() >= 7) {
    text = without_bearer_values(std::move(text));
  }
}

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character of a bearer credential (RFC 6750's b64token).
bool is_token_char(unsigned char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

bool starts_with_bearer(std::string_view text, std::size_t at) {
  static constexpr std::string_view kWord = "bearer";
  if (text.size() - at < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return at == 0 || !is_alnum(static_cast<unsigned char>(text[at - 1]));
}

// A text as decoded so far: each byte with the span [start, end) of the
// original text that it was decoded from.
struct View {
  std::string bytes;
  std::vector<std::uint32_t> start, end;  // both empty: the original text itself
  std::uint32_t start_of(std::size_t i) const {
    return start.empty() ? static_cast<std::uint32_t>(i) : start[i];
  }
  std::uint32_t end_of(std::size_t i) const {
    return end.empty() ? static_cast<std::uint32_t>(i + 1) : end[i];
  }
};

// The text and at most three layers of decoding (a JSON string inside a
// JSON string, percent-encoded inside JSON, ...).
constexpr int kMaxLayers = 4;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at` of `s` as a number; none when they are not.
std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int d = hex_value(s[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// The escape at `at` of `s` (a JSON string escape or a percent-escape):
// the bytes it stands for and its length; none when there is none there.
std::optional<std::pair<std::string, std::size_t>> escape_at(std::string_view s, std::size_t at) {
  if (s[at] == '%') {
    if (at + 2 >= s.size() || hex_value(s[at + 1]) < 0 || hex_value(s[at + 2]) < 0)
      return std::nullopt;
    return std::pair{
        std::string(1, static_cast<char>(hex_value(s[at + 1]) * 16 + hex_value(s[at + 2]))),
        std::size_t{3}};
  }
  if (s[at] != '\\' || at + 1 >= s.size()) return std::nullopt;
  static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
  if (auto simple = kFrom.find(s[at + 1]); simple != std::string_view::npos)
    return std::pair{std::string(1, kTo[simple]), std::size_t{2}};
  if (s[at + 1] != 'u') return std::nullopt;
  auto unit = hex4(s, at + 2);
  if (!unit) return std::nullopt;
  std::uint32_t cp = *unit;
  std::size_t length = 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate counts only with its low half.
    if (at + 7 >= s.size() || s[at + 6] != '\\' || s[at + 7] != 'u') return std::nullopt;
    auto low = hex4(s, at + 8);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    length = 12;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return std::nullopt;
  }
  std::string bytes;
  text::append_utf8(bytes, static_cast<char32_t>(cp));
  return std::pair{std::move(bytes), length};
}

// `in` with one layer of escapes decoded; none when it holds no escape.
std::optional<View> decoded(const View& in) {
  const std::string_view b = in.bytes;
  View out;
  bool changed = false;
  for (std::size_t i = 0; i < b.size();) {
    std::size_t length = 1;
    std::string bytes;
    if (auto escape = escape_at(b, i)) {
      std::tie(bytes, length) = std::move(*escape);
      changed = true;
    } else {
      bytes.assign(1, b[i]);
    }
    for (char c : bytes) {
      out.bytes.push_back(c);
      out.start.push_back(in.start_of(i));
      out.end.push_back(in.end_of(i + length - 1));
    }
    i += length;
  }
  if (!changed) return std::nullopt;
  return out;
}

// A blank and "+" are one character to the matcher: "+" is a blank in form
// encoding.
unsigned char fold(unsigned char c) {
  return c == ' ' ? '+' : c;
}

// The six bits a base64 character stands for, in either alphabet; -1 for
// any other character.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Whether text byte `c` matches a pattern element: a byte (folded), or
// the bits `mask` selects of a base64 character.
bool accepts(bool base64, unsigned char value, unsigned char mask, unsigned char c) {
  if (!base64) return fold(c) == value;
  int v = base64_value(c);
  return v >= 0 && (static_cast<unsigned char>(v) & mask) == value;
}

}  // namespace

void SecretScrubber::add(std::string_view secret) {
  if (secret.size() < kMinSecretChars) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);

  Pattern bytes;
  for (unsigned char c : secret) bytes.elements.push_back({fold(c), 0xFF});
  patterns_.push_back(std::move(bytes));

  // The secret inside a longer encoded text starts at its first, second or
  // third byte of a three-byte group. Each base64 character that holds a
  // bit of the secret must match on those bits.
  const std::size_t secret_bits = 8 * secret.size();
  for (std::size_t align = 0; align < 3; ++align) {
    const std::size_t offset = 8 * align;
    Pattern encoded;
    encoded.base64 = true;
    for (std::size_t ch = offset / 6; 6 * ch < offset + secret_bits; ++ch) {
      Element e;
      for (std::size_t bit = 0; bit < 6; ++bit) {
        const std::size_t at = 6 * ch + bit;
        if (at < offset || at >= offset + secret_bits) continue;
        const std::size_t s = at - offset;
        const auto byte = static_cast<unsigned char>(secret[s / 8]);
        const auto one = static_cast<unsigned char>(1u << (5 - bit));
        e.mask |= one;
        if ((byte >> (7 - s % 8)) & 1u) e.value |= one;
      }
      encoded.elements.push_back(e);
    }
    patterns_.push_back(std::move(encoded));
  }
}

void SecretScrubber::add(const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) add(secret);
}

std::string SecretScrubber::operator()(std::string text) const {
  if (patterns_.empty()) return without_bearer_values(std::move(text));
  // Spans are kept in 32 bits; the texts quoted are at most a reply's MiB.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::string(kScrubbed);

  // The patterns that may start at each byte value.
  std::array<std::vector<const Pattern*>, 256> starting;
  for (const auto& p : patterns_) {
    const Element& first = p.elements.front();
    for (unsigned c = 0; c < 256; ++c)
      if (accepts(p.base64, first.value, first.mask, static_cast<unsigned char>(c)))
        starting[c].push_back(&p);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  auto match = [&](const View& view) {
    const std::string_view b = view.bytes;
    for (std::size_t i = 0; i < b.size(); ++i) {
      for (const Pattern* p : starting[static_cast<unsigned char>(b[i])]) {
        std::size_t j = i + 1, k = 1;
        const std::size_t m = p->elements.size();
        while (k < m && j < b.size()) {
          const auto c = static_cast<unsigned char>(b[j]);
          const Element& e = p->elements[k];
          if (accepts(p->base64, e.value, e.mask, c)) {
            ++k;
          } else if (c != '\r' && c != '\n') {
            break;  // a line break inside the secret is passed over
          }
          ++j;
        }
        if (k == m) spans.emplace_back(view.start_of(i), view.end_of(j - 1));
      }
    }
  };

  View layer{text, {}, {}};
  for (int depth = 1;; ++depth) {
    match(layer);
    if (depth == kMaxLayers) break;
    auto next = decoded(layer);
    if (!next) break;
    layer = std::move(*next);
  }
  if (spans.empty()) return without_bearer_values(std::move(text));

  std::sort(spans.begin(), spans.end());
  std::string out;
  std::uint32_t done = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [from, to] = spans[i];
    for (++i; i < spans.size() && spans[i].first < to; ++i) to = std::max(to, spans[i].second);
    out.append(text, done, from - done);
    out += kScrubbed;
    done = to;
  }
  out.append(text, done);
  return without_bearer_values(std::move(out));
}

namespace {

void scrub_text(std::optional<std::string>& text) {
  if (text) scrub_text(*text);
}

}  // namespace

const std::string& release_name() {
  static const std::string name = fmt::format("{}@{}", "QuorvellaAI", build::kVersion);
  return name;
}

bool is_sensitive_text(std::string_view t) {
  return t.size() > 500 || t.find("\\Recordings\\") != std::string_view::npos ||
         t.find("/Recordings/") != std::string_view::npos || t.ends_with(".mp4") ||
         t.ends_with(".wav") || t.find("gladia-audio-") != std::string_view::npos ||
         t.starts_with("Bearer ");
}

std::string without_bearer_values(std::string text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!starts_with_bearer(text, at)) continue;
    std::size_t value = at + 6;
    std::size_t blanks = value;
    while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
    if (blanks == value) continue;
    std::size_t end = blanks;
    while (end < text.size() && is_token_char(static_cast<unsigned char>(text[end]))) ++end;
    while (end < text.size() && text[end] == '=') ++end;
    if (end == blanks) continue;
    text.replace(blanks, end - blanks, kScrubbed);
    at = blanks + kScrubbed.size() - 1;
  }
  return text;
}

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  return SecretScrubber(secrets)(std::move(text));
}

void scrub_value(Json& value) {
  if (value.is_string()) {
    scrub_text(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) scrub_value(item);
  }
}

Event scrub_event(Event event) {
  event.tags["source"] = "backend";
  scrub_text(event.message);
  for (auto& item : event.extra) scrub_value(item);
  for (auto& crumb : event.breadcrumbs) {
    scrub_text(crumb.message);
    for (auto& item : crumb.data) scrub_value(item);
  }
  for (auto& [key, value] : event.tags) {
    if (value != "backend") scrub_text(value);
  }
  return event;
}

}  // namespace qxr::report
