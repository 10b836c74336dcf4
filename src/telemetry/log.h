// Structured log events: a level, a target (the module path of the code that
// logs, such as "app_lib::auth::auth_client"), a message and fields.
//
//   QXR_LOG(qxr::log::Level::Info, "app_lib", "video recorder initialized");
//   QXR_LOG(qxr::log::Level::Warn, "app_lib::auth::auth_client", "refresh failed",
//           {"status", 401});
//
// The filter is checked before the fields are built, so a dropped event
// costs one lookup.
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/json.h"

namespace qxr::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string_view name;
  Json value;
};

// Whether an event of `level` and `target` passes the installed filter.
bool enabled(Level level, std::string_view target);

// Writes one event to every output (console, file, report bridge).
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

}  // namespace qxr::log

#define QXR_LOG(level, target, message, ...)                          \
  do {                                                                \
    if (::qxr::log::enabled((level), (target)))                       \
      ::qxr::log::event((level), (target), (message), {__VA_ARGS__}); \
  } while (0)
