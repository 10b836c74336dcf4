/*
 * Builds the run's managed state. The audio recorder is created first, so its failure returns
 * before anything is registered. After that, each service is wrapped in a shared pointer and
 * managed in a fixed order.
 */
#include "app/state.h"

#include "audio/caption_tap.h"
#include "audio/recorder.h"
#include "auth/auth_state.h"
#include "live/caption.h"
#include "meeting/detector.h"

namespace qxr {

Result<std::shared_ptr<ManagedState>> build_managed_state() {
  auto recorder = audio::AudioRecorder::create();
  // No ManagedState exists yet at this point, so there is nothing to tear down.
  if (!recorder) return Err("Failed to initialize audio recorder: " + recorder.error().message());
  auto state = std::make_shared<ManagedState>();
  state->manage(std::make_shared<audio::SharedAudioRecorder>(std::move(recorder).value()));
  state->manage(std::make_shared<auth::SharedAuthState>());
  state->manage(std::make_shared<live::SharedLiveCaptionService>());
  state->manage(std::make_shared<audio::CaptionTap>());
  state->manage(std::make_shared<meeting::MeetingDetector>());
  return state;
}

}  // namespace qxr
