// The meeting detector: polls the record of which applications use the
// microphone or the webcam and tells the page when a Teams or Zoom meeting
// starts ("meeting-detected") and ends ("meeting-ended").
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"
#include "dispatch/app_handle.h"
#include "platform/consent_store.h"

namespace qxr::meeting {

enum class MeetingApp { Teams, Zoom };

// "teams" or "zoom".
std::string_view meeting_app_name(MeetingApp app);

// The store keys, in the order they are scanned.
inline constexpr const char* kMicrophoneStore = platform::kMicrophoneConsentStore;
inline constexpr const char* kWebcamStore = platform::kWebcamConsentStore;

// Which application a store key's name stands for, by ASCII-case-blind
// patterns; Teams wins when both fit.
std::optional<MeetingApp> classify_consent_key(std::string_view name);
// Whether the key's `LastUsedTimeStop` is a QWORD of exactly 8 bytes with
// the value 0 (the application uses the device now).
bool consent_in_use(platform::ConsentKey& key);
// One scan of both stores: the first application found in use.
std::optional<MeetingApp> detect_meeting_app(platform::ConsentStore& store);

// Scans that remember what each store answered when it was last read. A
// store that cannot be opened (the sound server stalled or refusing) keeps
// that answer for the scan; only a store that was read and names no
// application in use stops counting for a meeting.
struct MeetingScan {
  std::optional<MeetingApp> microphone;
  std::optional<MeetingApp> webcam;
  // The first application in use, the microphone's answer before the webcam's.
  std::optional<MeetingApp> scan(platform::ConsentStore& store);
};

// Builds the store each scan reads.
using ConsentStoreSource = std::function<std::unique_ptr<platform::ConsentStore>()>;

// The wait between scans: 20 steps of 250 ms, the flag looked at before each.
inline constexpr std::chrono::milliseconds kScanStep{250};
inline constexpr int kScanSteps = 20;

// The thread body: scans every 5 s while `running` is set (a MeetingScan;
// no store at all keeps the last answer) and emits on each change. `step` is shortened only by
// tests.
void run_meeting_detector(const std::shared_ptr<std::atomic<bool>>& running, const AppHandle& app,
                          const ConsentStoreSource& stores,
                          std::chrono::milliseconds step = kScanStep);

struct MeetingDetector {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  rt::Mutex<std::optional<rt::Thread>> thread;

  // Starts the thread "meeting-detector" unless one is meant to run already.
  // Without `stores`, each scan reads the machine's store, whose waits on
  // the sound server end when the running flag is cleared.
  Status start(AppHandle app, ConsentStoreSource stores = {});
  // Clears the running flag and waits for the thread to end. Never fails.
  void stop();
};

}  // namespace qxr::meeting
