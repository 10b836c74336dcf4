// Text building into a fixed buffer without allocating: usable inside a
// signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qxr::crash {

// Appends into a caller-owned buffer without adding a terminating NUL; bytes past the buffer size
// are silently dropped, so output is cut short rather than overflowing.
class FixedWriter {
 public:
  FixedWriter(char* buffer, std::size_t size) : buf_(buffer), size_(size) {}

  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void put(char c) {
    // Once full, every later character is discarded, so len_ never exceeds size_.
    if (len_ < size_) buf_[len_++] = c;
  }
  void put_uint(std::uint64_t v) {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615.
    char digits[20];
    int n = 0;
    // The do-while writes "0" for zero; digits are collected least significant first and then put
    // in reverse.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) put(digits[--n]);
  }
  void put_hex(std::uintptr_t v) {
    put("0x");
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0) put(digits[--n]);
  }
  // `s` quoted, with quotes, backslashes and control characters escaped
  // (JSON and debug forms alike).
  void put_quoted(std::string_view s) {
    put('"');
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        put('\\');
        put(c);
      } else if (c == '\n') {
        put("\\n");
      } else if (c == '\r') {
        put("\\r");
      } else if (c == '\t') {
        put("\\t");
      } else if (u < 0x20) {
        put("\\u00");
        put("0123456789abcdef"[u >> 4]);
        put("0123456789abcdef"[u & 0xf]);
      } else {
        put(c);
      }
    }
    put('"');
  }
  // The count of bytes actually stored, at most the buffer size.
  std::size_t size() const { return len_; }
  bool full() const { return len_ >= size_; }

 private:
  char* buf_;
  std::size_t size_;
  std::size_t len_ = 0;
};

}  // namespace qxr::crash
