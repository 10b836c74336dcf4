// The audio recorder's commands: start, pause and resume, clean-up and
// counters, devices, recording paths, and stop with upload.
#pragma once

#include "dispatch/dispatch.h"

namespace qxr::audio {

void register_audio_commands(Dispatcher& dispatcher);

}  // namespace qxr::audio
