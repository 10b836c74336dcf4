// The process-wide logging configuration: one filter in front of the console
// (standard output), the daily log file (through a background writer) and
// the report bridge (errors become reports, warnings and information
// become breadcrumbs).
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"
#include "telemetry/file_writer.h"
#include "telemetry/filter.h"
#include "telemetry/log.h"

namespace spdlog::sinks {
class sink;
}

namespace qxr::log {

// One event as the outputs see it.
struct Record {
  time::TimePoint time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<Field> fields;
};

// Receives every event that passes the filter.
using Bridge = std::function<void(const Record&)>;

// The file writer's guard: while it is held the background writer runs;
// releasing it writes what is queued and stops the writer.
class LogGuard {
 public:
  explicit LogGuard(std::shared_ptr<BackgroundWriter> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept = default;
  ~LogGuard() {
    if (writer_) writer_->stop();
  }
  BackgroundWriter& writer() const { return *writer_; }

 private:
  std::shared_ptr<BackgroundWriter> writer_;
};

struct LoggerConfig {
  Filter filter = Filter::parse_or_default(std::nullopt);
  std::FILE* console = stdout;  // null: no console output
  bool colour = true;
  std::shared_ptr<BackgroundWriter> file;  // null: no file output
  Bridge bridge;                           // empty: no report bridge
};

// A logging configuration. Thread-safe.
class Logger {
 public:
  explicit Logger(LoggerConfig config);
  ~Logger();
  bool enabled(Level level, std::string_view target) const {
    return config_.filter.enabled(level, target);
  }
  // Writes an event that passed the filter to every output.
  void write(const Record& record) const;

 private:
  LoggerConfig config_;
  std::shared_ptr<spdlog::sinks::sink> console_;
};

// The console line body and the file line of an event.
std::string console_body(const Record& record);
std::string file_line(const Record& record);

// Installs `logger` for the whole process. False when one is installed
// already (the logger is then dropped).
bool install_logger(std::unique_ptr<Logger> logger);

// The file output in `roaming`/QuorvellaAI/logs: daily "qxr.YYYY-MM-DD.log"
// files, 7 kept, behind a background writer. Null, without a message, when
// the folder is unknown, cannot be created or today's file cannot be opened.
std::shared_ptr<BackgroundWriter> open_log_file_output(
    const std::optional<std::filesystem::path>& roaming);

// Installs the process-wide configuration: the filter from QXR_LOG (the
// default filter when unset, not UTF-8 or unparsable), the console with
// colours unless NO_COLOR is set and not empty, the file output in the
// roaming application-data folder and the report bridge. A second call is
// an unrecoverable error. Answers the writer's guard when a file is written.
std::optional<LogGuard> init_logging();

}  // namespace qxr::log
