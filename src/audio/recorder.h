// The audio recorder's state: the microphone and system-sound capture of an
// audio-only recording. Commands hold its mutex for their whole call; each
// field is a cell of its own, shared with nothing but the recorder, except
// the pause flag and the level cells, which the capture of a session reads
// and feeds without taking any lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/dual_recorder.h"
#include "core/result.h"
#include "core/runtime.h"

namespace qxr::audio {

// The recorder's failures; each one's display text is what a command
// answers.
enum class RecorderErrorKind {
  NoDevices,
  RecordingStartFailed,
  RecordingStopFailed,
  DirectoryCreationFailed,
  InvalidPath,
  PathNotWritable,
};
// The error of `kind` carrying `text` (ignored for NoDevices), with its
// display text as message and the kind as its "audio" tag.
Error recorder_error(RecorderErrorKind kind, const std::string& text = {});

// A lock found broken, or another failure that ends the command: thrown,
// caught at the command's edge.
struct InternalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
using Cell = std::shared_ptr<rt::Mutex<T>>;

// The files a stop handed to its uploads, each held until the last task
// that reads it has ended: a start refuses a held name, so no recording is
// written over one still being delivered.
class Deliveries : public std::enable_shared_from_this<Deliveries> {
 public:
  // Holds `file` until the returned handle and its copies are gone.
  std::shared_ptr<void> hold(const std::filesystem::path& file);
  // Whether `file` (by its name, or the file now at it) is held.
  bool holds(const std::filesystem::path& file);

 private:
  struct Held {
    std::uint64_t id;
    std::filesystem::path path;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> inode;  // device, inode
  };
  std::mutex m_;
  std::uint64_t next_ = 0;
  std::vector<Held> held_;
};

// What a stop ended: the file it answers and the pair it left in
// last_dual_paths (read in the same stop, so no later start and stop can
// put another recording's pair beside this path).
struct StoppedRecording {
  std::filesystem::path path;
  std::optional<PathPair> pair;
};

struct AudioRecorder {
  Cell<bool> is_recording = std::make_shared<rt::Mutex<bool>>(false);
  Cell<std::optional<std::filesystem::path>> current_path =
      std::make_shared<rt::Mutex<std::optional<std::filesystem::path>>>();
  // The pause flag: a session writes samples only while it is set.
  std::shared_ptr<std::atomic<bool>> should_record = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecorderLevels> levels = std::make_shared<RecorderLevels>();
  Cell<std::optional<std::string>> preferred_device =
      std::make_shared<rt::Mutex<std::optional<std::string>>>();
  Cell<std::optional<DualRecording>> dual =
      std::make_shared<rt::Mutex<std::optional<DualRecording>>>();
  Cell<std::optional<PathPair>> last_dual_paths =
      std::make_shared<rt::Mutex<std::optional<PathPair>>>();
  // The pair of a session that a force clean-up ended, handed to
  // last_dual_paths by the stop that follows.
  Cell<std::optional<PathPair>> ended_dual_paths =
      std::make_shared<rt::Mutex<std::optional<PathPair>>>();
  // The files of stopped recordings whose uploads still run.
  std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();
  // The session's clocks (tests shorten them).
  SessionTiming timing;
  // How the session's threads are started (tests make it fail).
  ThreadSpawner spawn_thread = spawn_named_thread;

  // A recorder with every cell empty, false or zero. Connects to nothing.
  static Result<AudioRecorder> create() { return AudioRecorder{}; }

  // Ends an open session (its files finalized), clears the pause flag and
  // zeroes the counters; leaves is_recording and current_path.
  void force_cleanup();
  // Console lines only: there is no device cache.
  void clear_device_cache();
  // force_cleanup, clear_device_cache, then idle, zeroed and 500 ms of rest.
  void reset();

  // Ends the recording; answers the loopback file's path and the pair of
  // files that last_dual_paths holds after it.
  Result<StoppedRecording> stop();
  Status pause();
  Status resume();
  // Zeroes the level, the peak and the sample count.
  void zero_counters();
};

using SharedAudioRecorder = rt::Mutex<AudioRecorder>;

// The guard's value, or an InternalError when an earlier holder failed.
template <class G>
G& checked(G& guard, const char* what) {
  if (guard.poisoned()) throw InternalError(std::string(what) + " lock poisoned");
  return guard;
}

// Opens both captures and the watchdog, emits
// "dual-audio-recording-started" and stores the session; answers (mic,
// loopback).
Result<PathPair> start_dual_recording(AudioRecorder& recorder,
                                      const std::filesystem::path& output_path,
                                      const AppHandle& app);

// A level as the page reads it: the shortest decimal that reads back as the
// same 32-bit float, null for NaN and infinities.
Json level_json(float level);

// The wall clock as this platform's debug form of a system time:
// "SystemTime { tv_sec: S, tv_nsec: N }".
std::string system_time_debug();

}  // namespace qxr::audio
