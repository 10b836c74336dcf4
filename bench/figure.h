// One measured figure against its target, for the table scripts/bench prints
// at the end of a run: a line "FIGURE<TAB>name<TAB>value<TAB>target<TAB>met"
// on standard output, besides the program's own report.
//
//   qxr::bench::figure("capture CPU, % of one core", fmt("%.3f", cpu), "< 1", cpu < 1);
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qxr::bench {

// `value` formatted as printf's `format` (one double).
inline std::string fmt(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

inline void figure(std::string_view name, std::string_view value, std::string_view target,
                   bool met) {
  std::printf("FIGURE\t%.*s\t%.*s\t%.*s\t%s\n", static_cast<int>(name.size()), name.data(),
              static_cast<int>(value.size()), value.data(), static_cast<int>(target.size()),
              target.data(), met ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace qxr::bench
