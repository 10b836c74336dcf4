#include "core/url_idna.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

namespace qxr::url::detail {
namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_alabel(std::string_view s) {
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (is_ascii(domain) && !has_alabel(domain)) {
    out.reserve(domain.size());
    for (char c : domain) out.push_back(ascii_lower(c));
  } else {
    std::string input(domain);
    char* raw = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                            reinterpret_cast<uint8_t**>(&raw), IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
    if (rc != IDN2_OK) {
      return Err(std::string("invalid international domain name: ") + idn2_strerror(rc));
    }
    out = raw;
  }
  if (out.empty()) return Err("invalid international domain name: empty");
  return out;
}

}  // namespace qxr::url::detail
