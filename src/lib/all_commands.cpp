// Every module registers its own commands here, in the order of the table.
#include "lib/commands.h"

#include "auth/auth_commands.h"
#include "video/commands.h"
#include "video/delivery_commands.h"

namespace qxr {

void register_all_commands(Dispatcher& dispatcher) {
  register_core_commands(dispatcher);
  auth::register_auth_commands(dispatcher);
  video::register_video_commands(dispatcher);
  video::register_delivery_commands(dispatcher);
}

}  // namespace qxr
