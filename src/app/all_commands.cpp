// Every module registers its own commands here, in the order of the table.
#include "app/all_commands.h"

#include "audio/caption_tap.h"
#include "audio/commands.h"
#include "auth/auth_commands.h"
#include "dispatch/core_commands.h"
#include "live/caption_commands.h"
#include "meeting/commands.h"
#include "video/commands.h"
#include "video/delivery_commands.h"
#include "video/recovery.h"

namespace qxr {

// Each call hands this one dispatcher to a module, which adds its own handlers. The calls run in
// the fixed order below, so the core commands are registered before auth, video, audio, recovery,
// captions and meetings add theirs.
void register_all_commands(Dispatcher& dispatcher) {
  register_core_commands(dispatcher);
  auth::register_auth_commands(dispatcher);
  video::register_video_commands(dispatcher);
  video::register_delivery_commands(dispatcher);
  audio::register_audio_commands(dispatcher);
  video::register_recovery_commands(dispatcher);
  live::register_caption_commands(dispatcher);
  audio::register_caption_tap_commands(dispatcher);
  meeting::register_meeting_commands(dispatcher);
}

}  // namespace qxr
