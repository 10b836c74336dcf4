#include "telemetry/startup.h"

#include <cstdlib>

#include "core/panic.h"
#include "core/text.h"
#include "telemetry/crash.h"
#include "telemetry/scrub.h"
#include "telemetry/startup_steps.h"

namespace qxr::telemetry {
namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

report::ClientOptions reporting_options(const Options& options) {
  report::ClientOptions out;
  out.dsn = utf8_env("SENTRY_DSN").value_or("");
  out.environment = utf8_env("SENTRY_ENV").value_or("production");
  out.release = report::release_name();
  out.before_send = report::scrub_event;
  out.attach_stacktrace = true;
  out.extra_ca_file = options.extra_ca_file;
  return out;
}

Guards start(const Options& options) {
  // Unrecoverable errors from here on end the process through our entry
  // points, which print the message even before the crash handler exists.
  crash::install_entry_points();
  Guards guards;
  auto client = report::init(reporting_options(options));
  if (!client) {
    const Error& e = client.error();
    panic(e.message() + (e.cause() != nullptr ? ": " + e.cause()->message() : std::string()));
  }
  // Without a DSN the guard is released at once: reporting stays off.
  if (client->active()) guards.reporting.emplace(std::move(*client));
  crash::install_crash_handler();
  guards.log = log::init_logging();
  flush_startup_steps();
  return guards;
}

}  // namespace qxr::telemetry
