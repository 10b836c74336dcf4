// Events pass the installed logger's filter before anything is built. Until
// a logger is installed, events at warning level and above go to standard
// error.
#include "telemetry/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "telemetry/logging.h"

namespace qxr::log {
namespace {

// Installed once and never freed: events may arrive from any thread until
// the process ends.
std::atomic<const Logger*> g_logger{nullptr};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::debug:
      return Level::Debug;
    default:
      return Level::Trace;
  }
}

// The level column of the console pattern, in the file's spelling.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

void append_fields(std::string& out, std::initializer_list<Field> fields) {
  for (const auto& f : fields) {
    out += ' ';
    out.append(f.name);
    out += '=';
    out += json::compact(f.value);
  }
}

std::string timestamp(time::TimePoint t) {
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(t);
  auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", seconds, (micros - seconds).count());
}

}  // namespace

std::string console_body(const Record& r) {
  std::string out(r.message);
  append_fields(out, r.fields);
  return out;
}

std::string file_line(const Record& r) {
  std::string out = timestamp(r.time);
  out += ' ';
  out += level_name(r.level);
  out += ' ';
  out += r.target;
  out += ": ";
  out += r.message;
  append_fields(out, r.fields);
  out += '\n';
  return out;
}

Logger::Logger(LoggerConfig config) : config_(std::move(config)) {
  if (config_.console == nullptr) return;
  auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
      config_.console, config_.colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  spdlog::pattern_formatter::custom_flags flags;
  flags['*'] = std::make_unique<LevelFlag>();
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v", spdlog::pattern_time_type::utc, "\n", std::move(flags)));
  sink->set_level(spdlog::level::trace);
  console_ = std::move(sink);
}

Logger::~Logger() = default;

void Logger::write(const Record& r) const {
  if (console_) {
    std::string body = console_body(r);
    spdlog::details::log_msg msg(std::chrono::time_point_cast<spdlog::log_clock::duration>(r.time),
                                 {}, "", spdlog_level(r.level), body);
    // The sink writes a line in several pieces; holding the stream's lock
    // keeps other writers of the same stream from landing in between.
    flockfile(config_.console);
    console_->log(msg);
    funlockfile(config_.console);
  }
  if (config_.file) config_.file->push(r.time, file_line(r));
  if (config_.bridge) config_.bridge(r);
}

bool install_logger(std::unique_ptr<Logger> logger) {
  const Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel))
    return false;
  logger.release();  // NOLINT: lives until the process ends
  return true;
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return level <= Level::Warn;
  return logger->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) {
    // Callers that skip `enabled` still meet the filter.
    if (logger->enabled(level, target))
      logger->write({time::now(), level, target, message, fields});
    return;
  }
  if (level > Level::Warn) return;
  std::string line = file_line({time::now(), level, target, message, fields});
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qxr::log
