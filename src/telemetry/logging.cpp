/*
 * Builds the process-wide logging configuration and installs it once. The filter comes from
 * QXR_LOG, console colour from NO_COLOR, the daily file output from the roaming application-data
 * folder, and the report bridge from the reporting client. When a file output is running, the
 * caller receives a guard for its background writer; without one it receives nothing.
 */
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/panic.h"
#include "core/text.h"
#include "platform/known_folders.h"
#include "telemetry/logging.h"
#include "telemetry/report_client.h"

namespace qxr::log {
namespace {

// Unset values and non-UTF-8 values both come back empty, so the filter parser falls back to its
// default in either case.
std::optional<std::string_view> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::shared_ptr<BackgroundWriter> open_log_file_output(
    const std::optional<std::filesystem::path>& roaming) {
  if (!roaming) return nullptr;
  auto folder = *roaming / "QuorvellaAI" / "logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return nullptr;
  auto sink = DailyFileSink::open(folder, "qxr", "log", 7);
  if (!sink) return nullptr;
  auto writer = std::make_shared<BackgroundWriter>(std::move(*sink));
  if (!writer->started()) {
    // The console output carries on alone.
    std::fprintf(stderr, "log file output is off: %s\n",
                 writer->started().error().message().c_str());
    return nullptr;
  }
  return writer;
}

std::optional<LogGuard> init_logging() {
  LoggerConfig config;
  config.filter = Filter::parse_or_default(utf8_env("QXR_LOG"));
  const char* no_color = std::getenv("NO_COLOR");
  // Colour stays on when NO_COLOR is unset or empty; NO_COLOR=1 turns it off.
  config.colour = no_color == nullptr || *no_color == '\0';
  config.console = stdout;
  config.file = open_log_file_output(platform::known_folders().roaming_app_data());
  config.bridge = report::bridge_log_record;
  // The writer is copied before the config moves into the Logger, so the guard and the logger
  // share it.
  auto file = config.file;
  if (!install_logger(std::make_unique<Logger>(std::move(config)))) {
    panic("failed to set global default subscriber");
  }
  // With no file output there is no writer to stop, so no guard is returned.
  if (!file) return std::nullopt;
  return LogGuard(std::move(file));
}

}  // namespace qxr::log
