// The log filter: comma-separated directives, each a level ("warn") or a
// target prefix and a level ("app_lib::auth=info"). A prefix matches a
// target equal to it or starting with it followed by "::"; the longest
// matching prefix decides, and a bare level decides for every other target.
// Without a bare level, targets that no prefix matches log nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/log.h"

namespace qxr::log {

// The filter used when the variable is unset or does not parse.
inline constexpr std::string_view kDefaultFilter = "warn,app_lib::auth=info";

// A level of a directive: 0 is "off", otherwise the most verbose Level let
// through (Error = 1 ... Trace = 5).
class Filter {
 public:
  // Nothing when `text` does not parse (an unknown level, an empty target,
  // no directive at all).
  static std::optional<Filter> parse(std::string_view text);
  // The filter of `text`, or the default filter when it does not parse.
  static Filter parse_or_default(std::optional<std::string_view> text);

  bool enabled(Level level, std::string_view target) const {
    if (static_cast<int>(level) > max_) return false;
    return static_cast<int>(level) <= level_for(target);
  }
  // The most verbose level any directive lets through (0: none).
  int max_level() const { return max_; }

 private:
  struct Directive {
    std::string prefix;
    int level;
  };
  int level_for(std::string_view target) const;

  std::vector<Directive> targets_;  // longest prefix first
  int global_ = 0;
  int max_ = 0;
};

}  // namespace qxr::log
