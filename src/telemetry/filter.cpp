#include "telemetry/filter.h"

#include <algorithm>
#include <cctype>

namespace qxr::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        f.global_ = *level;
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        // A later directive for the same target replaces an earlier one.
        auto same = std::find_if(f.targets_.begin(), f.targets_.end(),
                                 [&](const Directive& d) { return d.prefix == target; });
        if (same != f.targets_.end()) {
          same->level = *level;
        } else {
          f.targets_.push_back({std::string(target), *level});
        }
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  std::stable_sort(
      f.targets_.begin(), f.targets_.end(),
      [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  f.max_ = f.global_;
  for (const auto& d : f.targets_) f.max_ = std::max(f.max_, d.level);
  return f;
}

Filter Filter::parse_or_default(std::optional<std::string_view> text) {
  if (text) {
    if (auto f = parse(*text)) return std::move(*f);
  }
  return *parse(kDefaultFilter);
}

int Filter::level_for(std::string_view target) const {
  for (const auto& d : targets_) {
    if (target.size() < d.prefix.size() || target.compare(0, d.prefix.size(), d.prefix) != 0)
      continue;
    if (target.size() == d.prefix.size() || target.substr(d.prefix.size(), 2) == "::")
      return d.level;
  }
  return global_;
}

}  // namespace qxr::log
