/*
 * Turns the reporting client's events into the protocol's JSON payload. It also supplies the
 * pieces that payload needs: random event ids, level names for log levels, and stack traces of the
 * calling thread whose frames carry demangled symbol names.
 */
#include "telemetry/report_event.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "core/build_config.h"

namespace qxr::report {
namespace {

// Fractional seconds since the epoch, so 1.5 s after the epoch becomes 1.5.
double unix_time(time::TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A nonzero status or a null result returns the input unchanged. A successful result is
  // malloc-allocated and must be released with free after copying.
  if (status != 0 || out == nullptr) return name;
  std::string text(out);
  std::free(out);
  return text;
}

std::string new_event_id() {
  // Each thread keeps its own generator, so no lock is needed. Two 64-bit draws, each padded to 16
  // hex digits, make the 32-digit id.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// Follows the numeric values of log::Level; 4, 5 and any other number all map to "debug".
std::string level_name(int log_level) {
  switch (log_level) {
    case 1:
      return "error";
    case 2:
      return "warning";
    case 3:
      return "info";
    default:
      return "debug";
  }
}

Json current_stacktrace(int skip) {
  void* addrs[128];
  int n = ::backtrace(addrs, 128);
  // The loop stops before index `skip`, so skip+1 innermost frames are dropped, this function
  // included. With n=10 and skip=2, indices 9 down to 3 give seven frames.
  Json frames = Json::array();
  // backtrace lists the innermost frame first; the protocol wants the
  // outermost first. Frame 0 is this function.
  for (int i = n - 1; i > skip; --i) {
    Json frame = Json::object();
    frame["instruction_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(addrs[i]));
    Dl_info info{};
    // When dladdr fails or finds no symbol, the frame keeps only its address.
    if (::dladdr(addrs[i], &info) != 0) {
      if (info.dli_sname != nullptr) frame["function"] = demangle(info.dli_sname);
      if (info.dli_fname != nullptr) frame["package"] = info.dli_fname;
    }
    frames.push_back(std::move(frame));
  }
  return Json{{"frames", std::move(frames)}};
}

Json event_json(const Event& e) {
  Json out = Json::object();
  out["event_id"] = e.event_id;
  out["timestamp"] = unix_time(e.timestamp);
  out["platform"] = "native";
  out["level"] = e.level;
  if (e.logger) out["logger"] = *e.logger;
  if (e.message) out["message"] = *e.message;
  if (e.release) out["release"] = *e.release;
  if (e.environment) out["environment"] = *e.environment;
  Json tags = Json::object();
  for (const auto& [k, v] : e.tags) tags[k] = v;
  out["tags"] = std::move(tags);
  out["extra"] = json::sorted(e.extra);
  // The breadcrumbs member is left out entirely when there are none.
  if (!e.breadcrumbs.empty()) {
    Json values = Json::array();
    for (const auto& b : e.breadcrumbs) {
      Json crumb = Json::object();
      crumb["timestamp"] = unix_time(b.timestamp);
      crumb["type"] = "default";
      crumb["level"] = b.level;
      crumb["category"] = b.category;
      if (b.message) crumb["message"] = *b.message;
      // A breadcrumb's data member is written only when it holds at least one field.
      if (!b.data.empty()) crumb["data"] = json::sorted(b.data);
      values.push_back(std::move(crumb));
    }
    out["breadcrumbs"] = Json{{"values", std::move(values)}};
  }
  if (e.exception) out["exception"] = *e.exception;
  if (e.threads) out["threads"] = *e.threads;
  out["sdk"] = Json{{"name", "qxr.report"}, {"version", build::kVersion}};
  return out;
}

}  // namespace qxr::report
