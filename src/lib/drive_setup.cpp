#include "lib/drive_setup.h"

namespace qxr {

void prepare_driver_process() {}

void after_driver_setup(const AppHandle& app) {
  set_app_handle(app);
}

}  // namespace qxr
