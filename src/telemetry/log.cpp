// Until logging is initialised, events at warning level and above go to
// standard error.
#include "telemetry/log.h"

#include <cstdio>

namespace qxr::log {

bool enabled(Level level, std::string_view) {
  return level <= Level::Warn;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  std::string line = std::string(level == Level::Error ? "ERROR " : "WARN ") + std::string(target) +
                     ": " + std::string(message);
  for (const auto& f : fields) line += " " + std::string(f.name) + "=" + json::compact(f.value);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace qxr::log
