#include "lib/drive_setup.h"

#include "telemetry/startup.h"

namespace qxr {

void prepare_driver_process(std::optional<std::filesystem::path> extra_report_ca) {
  // Kept for the life of the process, as the program keeps them.
  static auto* guards = new telemetry::Guards(
      telemetry::start({.extra_ca_file = std::move(extra_report_ca)}));  // NOLINT
  (void)guards;
}

void after_driver_setup(const AppHandle& app) {
  set_app_handle(app);
}

}  // namespace qxr
