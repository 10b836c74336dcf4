#include "lib/drive_setup.h"

#include "auth/session_restore.h"

namespace qxr {

void prepare_driver_process() {}

void after_driver_setup(const AppHandle& app) {
  set_app_handle(app);
  auth::restore_stored_session(app);
}

}  // namespace qxr
