// Error reporting, the crash handler and logging, started as the program
// starts them: from SENTRY_DSN and SENTRY_ENV, then the crash handler, then
// the logging configuration.
#pragma once

#include <filesystem>
#include <optional>

#include "telemetry/logging.h"
#include "telemetry/report_client.h"

namespace qxr::telemetry {

struct Guards {
  // Present while reports are sent (a DSN was given).
  std::optional<report::ClientGuard> reporting;
  // Present while a log file is written.
  std::optional<log::LogGuard> log;
};

struct Options {
  // Extra certificate authorities for the reporting transport; only test
  // programs set it.
  std::optional<std::filesystem::path> extra_ca_file;
};

// The reporting settings: the DSN, environment and release, the
// before-send filter, stack traces on.
report::ClientOptions reporting_options(const Options& options = {});

// Reads SENTRY_DSN (unset or not UTF-8: empty) and SENTRY_ENV (unset or not
// UTF-8: "production"), starts the reporting client (a malformed DSN is an
// unrecoverable error "invalid value for DSN: ..."), installs the crash
// handler and then the logging configuration. Call once per process.
Guards start(const Options& options = {});

}  // namespace qxr::telemetry
