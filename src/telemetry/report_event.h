// An error report as the reporting client prepares it, and its JSON form in
// the error-report protocol.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace qxr::report {

struct Breadcrumb {
  time::TimePoint timestamp;
  std::string level;     // "info", "warning", ...
  std::string category;  // the log target
  std::optional<std::string> message;
  Json data = Json::object();  // text keys, JSON values
};

struct Event {
  std::string event_id;  // 32 lower-case hex digits
  time::TimePoint timestamp;
  std::string level = "error";  // "fatal", "error", "warning", "info", "debug"
  std::optional<std::string> logger;
  std::optional<std::string> message;
  Json extra = Json::object();  // text keys, JSON values
  std::vector<Breadcrumb> breadcrumbs;
  std::map<std::string, std::string> tags;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<Json> exception;  // the protocol's exception interface
  std::optional<Json> threads;    // the protocol's threads interface
};

// A new random event id.
// A C++ symbol or type name in readable form; the name itself when it does
// not demangle.
std::string demangle(const char* name);

std::string new_event_id();

// The protocol's JSON payload of an event.
Json event_json(const Event& event);

// The frames of the calling thread's stack, outermost first, without the
// `skip` innermost ones, as the protocol's stack-trace interface.
Json current_stacktrace(int skip = 0);

// The protocol's level name of a log level.
std::string level_name(int log_level);

}  // namespace qxr::report
