// The managed state the start-up builds: its types in order, empty at start.
#include "app/state.h"

#include <gtest/gtest.h>

#include <typeindex>
#include <vector>

#include "audio/caption_tap.h"
#include "audio/recorder.h"
#include "auth/auth_state.h"
#include "live/caption.h"
#include "meeting/detector.h"

namespace qxr {
namespace {

TEST(ManagedState, RegisteredInStartUpOrder) {
  auto state = build_managed_state();
  ASSERT_TRUE(state) << state.error().message();
  const std::vector<std::type_index> expected = {
      typeid(audio::SharedAudioRecorder), typeid(auth::SharedAuthState),
      typeid(live::SharedLiveCaptionService), typeid(audio::CaptionTap),
      typeid(meeting::MeetingDetector)};
  EXPECT_EQ((*state)->types(), expected);
  // Empty at start: no session, no caption service, detector stopped.
  auto auth = (*state)->get<auth::SharedAuthState>();
  ASSERT_NE(auth, nullptr);
  EXPECT_FALSE(auth->read()->access_token);
  auto detector = (*state)->get<meeting::MeetingDetector>();
  ASSERT_NE(detector, nullptr);
  EXPECT_FALSE(detector->running->load());
  EXPECT_FALSE(detector->thread.lock()->has_value());
  auto live = (*state)->get<live::SharedLiveCaptionService>();
  ASSERT_NE(live, nullptr);
  EXPECT_FALSE(live->lock()->has_value());
}

}  // namespace
}  // namespace qxr
