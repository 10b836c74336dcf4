// The detector's name patterns, value check, store order and events, on an
// in-memory store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "fixtures/time_scale.h"
#include "fixtures/wait.h"
#include "meeting/detector.h"

namespace qxr::meeting {
namespace {

using namespace std::chrono_literals;
using platform::ConsentValue;
using platform::ConsentValueType;
using platform::MemoryConsentStore;

// Copied into std::string so that `kMic + "\\..."` builds child key paths below each store.
const std::string kMic = kMicrophoneStore;
const std::string kCam = kWebcamStore;

// '#' stands for a path separator in these names. Matching ignores case, and Teams wins when both
// names fit. "msteams_" counts only as a prefix, and "teams" or "zoom" count only after a
// separator. Bytes outside ASCII are neither changed nor rejected.
TEST(ClassifyConsentKey, NamePatternsInAnyCase) {
  struct Case {
    const char* name;
    std::optional<MeetingApp> app;
  };
  const Case cases[] = {
      {"MSTeams_8wekyb3d8bbwe", MeetingApp::Teams},
      {"msteams_x", MeetingApp::Teams},
      {"C:#Program Files#Teams#current#TEAMS.EXE", MeetingApp::Teams},
      {"#usr#share#teams#teams", MeetingApp::Teams},
      {"C:#Users#me#AppData#Roaming#Zoom#bin#Zoom.exe", MeetingApp::Zoom},
      {"#opt#ZOOM#zoom", MeetingApp::Zoom},
      {"zoomus", MeetingApp::Zoom},
      {"ZoomVideo", MeetingApp::Zoom},
      {"#a#zoom#b#teams#c", MeetingApp::Teams},  // both fit: Teams
      {"#zoom#msteams_", MeetingApp::Zoom},      // msteams_ only counts at the start
      {"msteams", std::nullopt},                 // shorter than "msteams_"
      {"zoo", std::nullopt},
      {"teams.exe", std::nullopt},  // no folder separator before it
      {"#usr#bin#parecord", std::nullopt},
      {"", std::nullopt},
      {"\xc3\x84#ZOOM.EXE", MeetingApp::Zoom},  // other bytes stay as they are
  };
  for (auto& c : cases) EXPECT_EQ(classify_consent_key(c.name), c.app) << c.name;
}

// Only a QWord value of exactly eight bytes, all zero, means in use. The DWord type, other
// lengths, a nonzero byte at either end and a missing value all mean not in use.
TEST(ConsentInUse, OnlyAnEightByteQwordZero) {
  struct Case {
    const char* what;
    std::optional<ConsentValue> value;
    bool in_use;
  };
  const Case cases[] = {
      {"qword 0", ConsentValue{ConsentValueType::QWord, std::vector<std::uint8_t>(8, 0)}, true},
      {"missing", std::nullopt, false},
      {"dword 0", ConsentValue{ConsentValueType::DWord, std::vector<std::uint8_t>(4, 0)}, false},
      {"dword of 8 zero bytes",
       ConsentValue{ConsentValueType::DWord, std::vector<std::uint8_t>(8, 0)}, false},
      {"qword 4 bytes", ConsentValue{ConsentValueType::QWord, std::vector<std::uint8_t>(4, 0)},
       false},
      {"qword 9 bytes", ConsentValue{ConsentValueType::QWord, std::vector<std::uint8_t>(9, 0)},
       false},
      {"qword high byte set", ConsentValue{ConsentValueType::QWord, {0, 0, 0, 0, 0, 0, 0, 1}},
       false},
      {"qword 1", ConsentValue{ConsentValueType::QWord, {1, 0, 0, 0, 0, 0, 0, 0}}, false},
  };
  for (auto& c : cases) {
    MemoryConsentStore store;
    // A fresh store per case means one case's value cannot leak into the next. `at` makes the
    // node, and the value is set only when the case has one.
    auto& node = store.at("k");
    if (c.value) node.set("LastUsedTimeStop", *c.value);
    auto key = store.open("k");
    ASSERT_TRUE(key);
    EXPECT_EQ(consent_in_use(*key), c.in_use) << c.what;
  }
}

using Build = void (*)(MemoryConsentStore&);

// Each case builds a store and states the single app, or none, that detect_meeting_app must
// return.
TEST(DetectMeetingApp, StoreOrderAndSkips) {
  struct Case {
    const char* what;
    Build build;
    std::optional<MeetingApp> app;
  };
  const Case cases[] = {
      {"empty", [](MemoryConsentStore&) {}, std::nullopt},
      {"matches not in use",
       [](MemoryConsentStore& s) {
         // 133000000 is nonzero, so this Teams key is a match that is not in use.
         s.at(kMic + "\\MSTeams_1").set_qword("LastUsedTimeStop", 133000000);
         // A key with no LastUsedTimeStop value counts as missing, so not in use.
         s.at(kMic + "\\NonPackaged\\C:#Zoom#bin#Zoom.exe");
         // A zero of DWord type does not count; only a QWord zero does.
         s.at(kCam + "\\zoom").set("LastUsedTimeStop", {ConsentValueType::DWord, {0, 0, 0, 0}});
       },
       std::nullopt},
      {"packaged teams",
       [](MemoryConsentStore& s) { s.at(kMic + "\\msTEAMS_8w").set_qword("LastUsedTimeStop", 0); },
       MeetingApp::Teams},
      {"non-packaged zoom, folder in another case",
       [](MemoryConsentStore& s) {
         // The "NonPackaged" folder name is matched regardless of case, like the application
         // names.
         s.at(kMic + "\\nonPACKAGED\\C:#Zoom#bin#ZOOM.EXE").set_qword("LastUsedTimeStop", 0);
       },
       MeetingApp::Zoom},
      {"microphone beats webcam",
       [](MemoryConsentStore& s) {
         // Both keys are in use, and Zoom wins only because the microphone store is scanned before
         // the webcam store.
         s.at(kCam + "\\MSTeams_1").set_qword("LastUsedTimeStop", 0);
         s.at(kMic + "\\NonPackaged\\#opt#zoom#zoom").set_qword("LastUsedTimeStop", 0);
       },
       MeetingApp::Zoom},
      {"a match not in use does not stop the scan",
       [](MemoryConsentStore& s) {
         // A stop time of 5 means Teams is not in use, and the scan must go on to find zoomus.
         s.at(kMic + "\\MSTeams_1").set_qword("LastUsedTimeStop", 5);
         s.at(kMic + "\\zoomus").set_qword("LastUsedTimeStop", 0);
       },
       MeetingApp::Zoom},
      {"enumeration order decides within a store",
       [](MemoryConsentStore& s) {
         // Both keys are in use. zoomus is created first and wins, so the first in-use match in
         // the order the store lists its keys decides.
         s.at(kMic + "\\zoomus").set_qword("LastUsedTimeStop", 0);
         s.at(kMic + "\\MSTeams_1").set_qword("LastUsedTimeStop", 0);
       },
       MeetingApp::Zoom},
      {"microphone store unreadable: webcam still scanned",
       [](MemoryConsentStore& s) {
         s.at(kMic + "\\MSTeams_1").set_qword("LastUsedTimeStop", 0);
         // The in-use Teams key sits under an unopenable microphone store and must be ignored
         // without ending the scan.
         s.at(kMic).openable = false;
         s.at(kCam + "\\NonPackaged\\#x#zoom#y").set_qword("LastUsedTimeStop", 0);
       },
       MeetingApp::Zoom},
      {"unreadable names and keys are skipped",
       [](MemoryConsentStore& s) {
         // `set_qword` returns the node, so flags can be set on it. An unreadable name makes this
         // in-use Teams key count for nothing.
         auto& bad_name = s.at(kMic + "\\MSTeams_1").set_qword("LastUsedTimeStop", 0);
         bad_name.readable_name = false;
         // An unopenable NonPackaged folder hides its in-use Teams child. The unopenable zoom1 is
         // skipped too, leaving zoom2 as the answer.
         s.at(kMic + "\\NonPackaged").openable = false;
         s.at(kMic + "\\NonPackaged\\#a#teams#b").set_qword("LastUsedTimeStop", 0);
         s.at(kMic + "\\zoom1").set_qword("LastUsedTimeStop", 0).openable = false;
         s.at(kMic + "\\zoom2").set_qword("LastUsedTimeStop", 0);
       },
       MeetingApp::Zoom},
  };
  for (auto& c : cases) {
    MemoryConsentStore store;
    c.build(store);
    EXPECT_EQ(detect_meeting_app(store), c.app) << c.what;
  }
}

// The detector emits from its own thread, so events are appended under `m`, and readers in the
// tests take the same lock.
struct Recorded : EventSink {
  std::mutex m;
  std::vector<std::pair<std::string, Json>> events;
  Status emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(m);
    events.emplace_back(std::string(name), payload);
    return {};
  }
};

using Events = std::vector<std::pair<std::string, Json>>;

// Runs the detector for `scans` scans, the i-th reading `store_of(i)` (the
// last one ends the thread); answers the events.
Events run_scans(
    std::size_t scans,
    const std::function<std::unique_ptr<platform::ConsentStore>(std::size_t)>& store_of) {
  // run_meeting_detector runs on this thread and returns once `running` is false. The factory
  // clears the flag on the scans-th call, and each scan waits 1 ms. `scan == scans` checks that
  // the detector asks for no store after the flag is cleared.
  auto sink = std::make_shared<Recorded>();
  AppHandle app(sink, std::make_shared<ManagedState>());
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::size_t scan = 0;
  run_meeting_detector(
      running, app,
      [&]() -> std::unique_ptr<platform::ConsentStore> {
        auto store = store_of(scan);
        if (++scan == scans) running->store(false);
        return store;
      },
      1ms);
  EXPECT_EQ(scan, scans);
  return sink->events;
}

// Each scan reads the next store of a script; the last one ends the thread.
TEST(RunMeetingDetector, EmitsOnEveryChangeOnly) {
  using Scan = std::optional<const char*>;  // a key in use, or nothing
  // Trace: scan 0 finds nothing and emits nothing. Scan 1 emits teams, and scans 2 and 3 repeat it
  // silently. Scan 4 switches straight to zoom with no "meeting-ended" between. Scan 5 emits
  // ended, scan 6 is silent, scan 7 emits zoom and scan 8 is silent.
  std::vector<Scan> script = {std::nullopt, "MSTeams_1",  "MSTeams_1", "MSTeams_1", "zoomus",
                              std::nullopt, std::nullopt, "zoomus",    "zoomus"};
  auto events = run_scans(script.size(), [&](std::size_t scan) {
    auto store = std::make_unique<MemoryConsentStore>();
    store->at(kMic);  // read, naming no application unless the script says so
    if (script[scan]) store->at(kMic + "\\" + *script[scan]).set_qword("LastUsedTimeStop", 0);
    return store;
  });
  // "meeting-ended" carries a null payload, while "meeting-detected" carries the app name in lower
  // case.
  Events want = {{"meeting-detected", {{"app", "teams"}}},
                 {"meeting-detected", {{"app", "zoom"}}},
                 {"meeting-ended", nullptr},
                 {"meeting-detected", {{"app", "zoom"}}}};
  EXPECT_EQ(events, want);
}

// A store that cannot be opened (or no store at all) keeps the answer it
// gave when it was last read; a store read and found naming no application
// ends the meeting. Each row is a script of scans and the events it gives.
TEST(RunMeetingDetector, AStoreThatCannotBeReadKeepsItsLastAnswer) {
  enum class Scan { MicTeams, CamZoom, MicUnreadable, CamUnreadable, BothUnreadable, None, Empty };
  struct Case {
    const char* what;
    std::vector<Scan> script;
    std::vector<std::string> events;
  };
  // The cases show that each store keeps its own last answer. In "webcam unreadable", the empty
  // microphone adds nothing while the webcam keeps zoom, until both are read empty. In "the
  // readable store still answers", the microphone read empty ends the meeting even though the
  // webcam is unreadable.
  const Case cases[] = {
      {"microphone unreadable, then read empty",
       {Scan::MicTeams, Scan::MicUnreadable, Scan::MicUnreadable, Scan::Empty},
       {"meeting-detected teams", "meeting-ended"}},
      {"no store at all",
       {Scan::MicTeams, Scan::None, Scan::None, Scan::MicTeams},
       {"meeting-detected teams"}},
      {"webcam unreadable",
       {Scan::CamZoom, Scan::CamUnreadable, Scan::BothUnreadable, Scan::Empty},
       {"meeting-detected zoom", "meeting-ended"}},
      {"the readable store still answers",
       {Scan::MicTeams, Scan::CamUnreadable, Scan::Empty},
       {"meeting-detected teams", "meeting-ended"}},
      {"nothing before the store could be read",
       {Scan::MicUnreadable, Scan::BothUnreadable, Scan::MicTeams},
       {"meeting-detected teams"}},
  };
  for (const auto& c : cases) {
    // The scan that sees the flag cleared tells nothing: one more, like the
    // last, ends the script.
    auto events = run_scans(c.script.size() + 1, [&](std::size_t scan) {
      // The extra scan beyond the script repeats the last entry, so the scan that clears the flag
      // changes nothing.
      Scan now = c.script[std::min(scan, c.script.size() - 1)];
      std::unique_ptr<MemoryConsentStore> store;
      // A null store stands for "no store at all", which keeps every earlier answer.
      if (now == Scan::None) return store;
      store = std::make_unique<MemoryConsentStore>();
      // Both stores exist and are openable unless the step says otherwise, so "read and empty"
      // differs from "unreadable".
      store->at(kMic);
      store->at(kCam);
      if (now == Scan::MicTeams) store->at(kMic + "\\MSTeams_1").set_qword("LastUsedTimeStop", 0);
      if (now == Scan::CamZoom) store->at(kCam + "\\zoomus").set_qword("LastUsedTimeStop", 0);
      if (now == Scan::MicUnreadable || now == Scan::BothUnreadable)
        store->at(kMic).openable = false;
      if (now == Scan::CamUnreadable || now == Scan::BothUnreadable)
        store->at(kCam).openable = false;
      return store;
    });
    std::vector<std::string> seen;
    for (auto& [name, payload] : events)
      seen.push_back(payload.is_object() ? name + " " + payload["app"].get<std::string>() : name);
    EXPECT_EQ(seen, c.events) << c.what;
  }
}

TEST(MeetingDetector, StartOnceStopWithinAStepAndStartAgain) {
  auto sink = std::make_shared<Recorded>();
  AppHandle app(sink, std::make_shared<ManagedState>());
  std::atomic<int> scans{0};
  auto teams = [&]() -> std::unique_ptr<platform::ConsentStore> {
    ++scans;
    auto store = std::make_unique<MemoryConsentStore>();
    store->at(kCam + "\\MSTeams_1").set_qword("LastUsedTimeStop", 0);
    return store;
  };
  MeetingDetector detector;
  detector.stop();  // before any start: nothing to wait for
  ASSERT_TRUE(detector.start(app, teams));
  ASSERT_TRUE(detector.start(app, teams));  // already running: no second thread
  // A scan's event is sent before the stop is asked for, however slow the
  // build.
  auto events = [&] {
    std::lock_guard lock(sink->m);
    return sink->events.size();
  };
  // The first scan finds Teams on the webcam store and emits once. The wait is long to allow for
  // slow builds.
  ASSERT_TRUE(testing::wait_for_state([&] { return events() == 1; }, 10s));
  std::this_thread::sleep_for(100ms);  // now inside the 5 s wait
  auto t0 = std::chrono::steady_clock::now();
  detector.stop();
  // Stop must return within the scaled bound even though the next scan is seconds away, so the
  // detector's wait has to end when stop is asked for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::scaled(400ms));
  // The single scan confirms that stopping did not trigger another scan.
  EXPECT_EQ(scans.load(), 1);
  // After stop, the flag is cleared and the thread slot is emptied, which lets the following start
  // make a new thread.
  EXPECT_FALSE(detector.running->load());
  EXPECT_FALSE(detector.thread.lock()->has_value());
  // No "meeting-ended" on stop; a new start announces the meeting again.
  ASSERT_TRUE(detector.start(app, teams));
  ASSERT_TRUE(testing::wait_for_state([&] { return events() == 2; }, 10s));
  detector.stop();
  std::vector<std::pair<std::string, Json>> want = {{"meeting-detected", {{"app", "teams"}}},
                                                    {"meeting-detected", {{"app", "teams"}}}};
  // Exactly two detections and no "meeting-ended": stopping emits nothing, and the second start
  // reports the same meeting afresh.
  EXPECT_EQ(sink->events, want);
}

}  // namespace
}  // namespace qxr::meeting
