#include "lib/run.h"

#include "core/panic.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "lib/environment.h"
#include "lib/state.h"

namespace qxr {

int run() {
  load_dotenv();
  apply_hardware_encode_switch();

  auto state = build_managed_state();
  if (!state) panic(state.error().message());

  auto dispatcher = std::make_shared<Dispatcher>();
  register_all_commands(*dispatcher);
  return 0;
}

}  // namespace qxr
