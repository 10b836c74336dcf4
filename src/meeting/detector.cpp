/*
 * Decides from the device consent store whether Teams or Zoom holds the microphone or webcam. Each
 * key is classified by name, then checked for a zero LastUsedTimeStop, and keys under a
 * NonPackaged folder are searched one level deeper. A background thread repeats the scan, keeps
 * each store's answer in a MeetingScan and emits only on changes. start and stop share the running
 * flag, and the thread handle sits behind a mutex so that stop can join it.
 */
#include "meeting/detector.h"

#include <chrono>
#include <thread>

namespace qxr::meeting {
namespace {

bool starts_with(std::string_view s, std::string_view p) {
  // substr clamps to s's length, so a prefix longer than s fails to match.
  return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Step 4 of a scan for one named key below `parent`.
std::optional<MeetingApp> check_key(platform::ConsentKey& parent, const std::string& name) {
  auto app = classify_consent_key(name);
  if (!app) return std::nullopt;
  auto key = parent.open(name);
  if (!key || !consent_in_use(*key)) return std::nullopt;
  return app;
}

// The first application in use below one opened store.
std::optional<MeetingApp> scan_root(platform::ConsentKey& root) {
  for (auto& name : root.subkey_names()) {
    // A name that could not be read is skipped, and the scan goes on.
    if (!name) continue;
    // The NonPackaged folder is matched case-blind, and its children are checked instead of the
    // folder itself.
    if (ascii_lower(*name) == "nonpackaged") {
      auto folder = root.open(*name);
      if (!folder) continue;
      for (auto& child : folder->subkey_names()) {
        if (!child) continue;
        if (auto app = check_key(*folder, *child)) return app;
      }
      continue;
    }
    if (auto app = check_key(root, *name)) return app;
  }
  return std::nullopt;
}

}  // namespace

std::string_view meeting_app_name(MeetingApp app) {
  return app == MeetingApp::Teams ? "teams" : "zoom";
}

std::optional<MeetingApp> classify_consent_key(std::string_view name) {
  std::string n = ascii_lower(name);
  if (starts_with(n, "msteams_") || ends_with(n, "#teams.exe") || contains(n, "#teams#"))
    return MeetingApp::Teams;
  if (ends_with(n, "#zoom.exe") || contains(n, "#zoom#") || starts_with(n, "zoom"))
    return MeetingApp::Zoom;
  return std::nullopt;
}

bool consent_in_use(platform::ConsentKey& key) {
  auto v = key.value("LastUsedTimeStop");
  // A missing value or any other type or size counts as not in use; a nonzero stop time means the
  // last use has ended.
  if (!v || v->type != platform::ConsentValueType::QWord || v->data.size() != 8) return false;
  for (auto byte : v->data)
    if (byte != 0) return false;
  return true;
}

std::optional<MeetingApp> detect_meeting_app(platform::ConsentStore& store) {
  for (const char* path : {kMicrophoneStore, kWebcamStore}) {
    auto root = store.open(path);
    if (!root) continue;
    if (auto app = scan_root(*root)) return app;
  }
  return std::nullopt;
}

std::optional<MeetingApp> MeetingScan::scan(platform::ConsentStore& store) {
  for (auto [path, answer] : {std::pair{kMicrophoneStore, &microphone}, {kWebcamStore, &webcam}})
    if (auto root = store.open(path)) *answer = scan_root(*root);
  // For example, microphone Zoom with webcam Teams gives Zoom.
  return microphone ? microphone : webcam;
}

void run_meeting_detector(const std::shared_ptr<std::atomic<bool>>& running, const AppHandle& app,
                          const ConsentStoreSource& stores, std::chrono::milliseconds step) {
  std::optional<MeetingApp> last;
  MeetingScan memory;
  while (running->load()) {
    // Starting from last means that a round with no store at all reports no change.
    std::optional<MeetingApp> current = last;
    if (auto store = stores()) current = memory.scan(*store);
    // A stop during the scan may have cut it short: it tells nothing.
    if (!running->load()) break;
    // For example, last Teams and current Zoom emits meeting-detected with zoom, Zoom to none
    // emits meeting-ended, and a repeat emits nothing.
    if (current && current != last) {
      Json payload = Json::object();
      payload["app"] = meeting_app_name(*current);
      (void)app.emit("meeting-detected", payload);
    } else if (!current && last) {
      (void)app.emit("meeting-ended", Json(nullptr));
    }
    last = current;
    // Short steps let a stop end the wait within about 250 ms instead of 5 s.
    for (int i = 0; i < kScanSteps && running->load(); ++i) std::this_thread::sleep_for(step);
  }
}

Status MeetingDetector::start(AppHandle app, ConsentStoreSource stores) {
  // exchange makes a start while the detector is running a successful no-op.
  if (running->exchange(true)) return {};
  if (!stores) stores = [flag = running] { return platform::machine_consent_store(flag.get()); };
  auto thread_or = rt::Thread::spawn(
      "meeting-detector", [flag = running, app = std::move(app), stores = std::move(stores)]() {
        run_meeting_detector(flag, app, stores);
      });
  if (!thread_or) {
    // Clearing the flag lets a later start try again.
    running->store(false);
    return Err("Failed to spawn meeting detector thread: " + thread_or.error().message());
  }
  auto slot = thread.lock();
  if (slot.poisoned()) return {};        // the new handle detaches; the flag ends the thread
  *slot = std::move(thread_or).value();  // an older handle left in the slot detaches
  return {};
}

void MeetingDetector::stop() {
  running->exchange(false);
  std::optional<rt::Thread> handle;
  {
    auto slot = thread.lock();
    if (slot.poisoned()) return;
    // The handle is moved out so that the join runs after the lock is released.
    handle = std::move(*slot);
    slot->reset();
  }
  if (handle && handle->joinable()) handle->join();
}

}  // namespace qxr::meeting
