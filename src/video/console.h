// One diagnostic line to standard output or standard error, written whole.
#pragma once

#include <cstdio>
#include <string>

namespace qxr::video {

inline void print_line(std::FILE* stream, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
inline void out_line(const std::string& line) {
  print_line(stdout, line);
}
inline void err_line(const std::string& line) {
  print_line(stderr, line);
}

}  // namespace qxr::video
