#include "lib/drive_setup.h"

#include "auth/session_restore.h"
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
  set_app_handle(app);
  auth::restore_stored_session(app);
}

}  // namespace qxr
