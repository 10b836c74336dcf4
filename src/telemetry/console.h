// One diagnostic line to standard output or standard error, written whole,
// and the quoted form in which such lines show texts and lists.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qxr::telemetry {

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

// A text quoted as diagnostics show it: in double quotes, with quotes and
// backslashes escaped, \t \r \n \0 by name and every other control
// character (C0, DEL, C1) as \u{hex}.
std::string debug_quoted(std::string_view text);
// A list of texts as diagnostics show it: ["-i", "a.webm", ...].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace qxr::telemetry
