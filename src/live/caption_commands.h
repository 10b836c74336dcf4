// start_live_captioning, stop_live_captioning and toggle_captions.
#pragma once

#include "dispatch/dispatch.h"

namespace qxr::live {

void register_caption_commands(Dispatcher& dispatcher);

}  // namespace qxr::live
