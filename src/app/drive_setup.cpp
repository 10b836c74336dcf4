#include "app/drive_setup.h"

#include <chrono>
#include <cstdlib>

#include "auth/session_restore.h"
#include "platform/secret_store.h"
#include "telemetry/startup.h"

namespace qxr {

namespace {
telemetry::Guards* g_guards = nullptr;
}  // namespace

void prepare_driver_process(std::optional<std::filesystem::path> extra_report_ca) {
  g_guards = new telemetry::Guards(
      telemetry::start({.extra_ca_file = std::move(extra_report_ca)}));  // NOLINT
}

void finish_driver_process() {
  if (g_guards == nullptr) return;
  // Log file first, then queued reports, as a normal end of start-up does.
  g_guards->log.reset();
  g_guards->reporting.reset();
}

void after_driver_setup(const AppHandle& app) {
  // A test's time limit for every call to the secret store, so that a store
  // that never answers costs the test little (the program keeps its own).
  if (const char* ms = std::getenv("QXR_TEST_SECRET_STORE_LIMIT_MS");
      ms != nullptr && *ms != '\0') {
    std::chrono::milliseconds limit{std::strtol(ms, nullptr, 10)};
    if (limit.count() > 0) platform::set_secret_store_limits({limit, limit, limit});
  }
  set_app_handle(app);
  auth::restore_stored_session(app);
}

}  // namespace qxr
