// The error-reporting client: prepares reports and breadcrumbs, passes each
// report through the before-send filter and hands it as an envelope to a
// background transport thread, which posts it over HTTPS to the project
// that the DSN names.
//
// One client is bound to the process at a time; the free functions below
// act on it and do nothing while none is bound.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "telemetry/crash.h"
#include "telemetry/dsn.h"
#include "telemetry/report_event.h"

namespace qxr::log {
struct Record;
}

namespace qxr::report {

struct ClientOptions {
  std::string dsn;  // empty: the client stays inactive
  std::string release;
  std::string environment = "production";
  std::function<Event(Event)> before_send;
  bool attach_stacktrace = true;
  double sample_rate = 1.0;
  std::size_t max_breadcrumbs = 100;
  // How long closing the client waits for queued reports.
  std::chrono::milliseconds shutdown_timeout{2000};
  // Extra certificate authorities (PEM) trusted besides the system's.
  std::optional<std::filesystem::path> extra_ca_file;
};

class Client;

// Releasing the guard closes the client: queued reports are sent (waiting
// at most the shutdown time-out) and the transport thread stops.
class ClientGuard {
 public:
  ClientGuard() = default;
  explicit ClientGuard(Client* client) : client_(client) {}
  ClientGuard(ClientGuard&& o) noexcept : client_(std::exchange(o.client_, nullptr)) {}
  ClientGuard& operator=(ClientGuard&& o) noexcept;
  ~ClientGuard();
  // True when a DSN was given: reports are sent.
  bool active() const { return client_ != nullptr; }

 private:
  Client* client_ = nullptr;
};

// Starts the client and binds it to the process. With an empty DSN nothing
// is bound, nothing is sent and no thread runs. A malformed DSN fails with
// "invalid value for DSN" and the parse error as its cause. The bound
// client's crash capture becomes the process crash hook (keeping the one
// in place as its successor).
Result<ClientGuard> init(ClientOptions options);

// Prepares a report (release, environment, breadcrumbs, stack trace),
// filters it and queues it. Answers the event id, empty when nothing is
// bound.
std::string capture_event(Event event);
// Keeps a breadcrumb for later reports (the newest `max_breadcrumbs`).
void add_breadcrumb(Breadcrumb crumb);
// Waits until every queued report is sent or `timeout` passes; true when
// all were sent.
bool flush(std::chrono::milliseconds timeout);

// The report bridge of the logging configuration: errors become reports,
// warnings and information breadcrumbs; debug and trace are ignored.
void bridge_log_record(const log::Record& record);

// After a crash: lets the bound client send what it has queued and waits
// at most `timeout`. Async-signal-safe when `record.signal` is set.
void flush_after_crash(const crash::CrashRecord& record, std::chrono::milliseconds timeout);

}  // namespace qxr::report
