#include "lib/run.h"

#include "core/panic.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "lib/environment.h"
#include "lib/state.h"
#include "telemetry/startup.h"

namespace qxr {

int run() {
  load_dotenv();
  apply_hardware_encode_switch();
  // Reporting, the crash handler and logging; their guards live until the end.
  telemetry::Guards guards = telemetry::start();

  auto state = build_managed_state();
  if (!state) panic(state.error().message());

  auto dispatcher = std::make_shared<Dispatcher>();
  register_all_commands(*dispatcher);

  // A normal end: the log writer is flushed first, then queued reports are sent.
  guards.log.reset();
  guards.reporting.reset();
  return 0;
}

}  // namespace qxr
