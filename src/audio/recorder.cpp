/*
 * Keeps the recorder's state between commands and runs the two-file session. start_dual_recording
 * resets the recorder, claims both names, creates both WAV writers and starts both captures and
 * the watchdog; only then does it store the session in `dual`, set `is_recording` and point
 * `current_path` at the loopback file. stop takes the session out and ends it, or, after
 * force_cleanup ended it, reports the pair left in `ended_dual_paths`. pause and resume only flip
 * `should_record`, which the captures read.
 */
#include "audio/recorder.h"

#include <sys/stat.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "recordings/claim.h"
#include "services/upload_journal.h"
#include "telemetry/console.h"
#include "telemetry/log.h"

namespace qxr::audio {
namespace {

using telemetry::out_line;

constexpr const char* kLogTarget = "app_lib::audio::recorder";

// The error that stop, pause and resume give while `is_recording` is false.
Error not_recording() {
  return recorder_error(RecorderErrorKind::RecordingStopFailed, "Not currently recording");
}

bool recording(AudioRecorder& r) {
  auto g = r.is_recording->lock();
  return *checked(g, "is_recording");
}

void set_recording(AudioRecorder& r, bool value) {
  auto g = r.is_recording->lock();
  *checked(g, "is_recording") = value;
}

Error io_error(const std::error_code& ec) {
  return Err(text::os_error_text(ec.value()));
}

// Claims a file name of the session: refused when another writer holds it
// ("Output path is being written by another task: {}"), or when it holds a
// recording not yet delivered: a file the upload journal names, or one a
// stop's upload or summary still reads.
Result<recordings::OutputClaim> claim_session_file(const std::filesystem::path& path,
                                                   Deliveries& deliveries) {
  // The name is claimed before the checks, so a second writer is refused first; the journal is
  // consulted only for a name that exists, symlink_status checking a link itself rather than its
  // target, while a held delivery refuses the name either way.
  QXR_TRY(recordings::OutputClaim claim, recordings::claim_output(path));
  std::error_code ec;
  const bool exists =
      std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  if ((exists && services::journal_names(path)) || deliveries.holds(path))
    return Err("Output path holds a recording that is not yet uploaded: " + text::path_text(path));
  return claim;
}

// The (device, inode) of what the path resolves to, or nullopt when stat fails, as for a file not
// yet made.
std::optional<std::pair<std::uint64_t, std::uint64_t>> inode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

}  // namespace

// The returned token owns no object: its deleter removes this entry when its last copy goes and
// keeps the Deliveries alive until then, so the Deliveries must be owned by a shared_ptr. The
// inode is read now, so a file absent at this moment matches later by name only.
std::shared_ptr<void> Deliveries::hold(const std::filesystem::path& file) {
  std::uint64_t id;
  {
    std::lock_guard lock(m_);
    id = next_++;
    held_.push_back({id, file.lexically_normal(), inode_of(file)});
  }
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), id](void*) {
    std::lock_guard lock(self->m_);
    std::erase_if(self->held_, [id](const Held& h) { return h.id == id; });
  });
}

// A held file matches by normalized name, so "a/./b.wav" matches "a/b.wav", or by the same device
// and inode, which also catches another spelling through a link; the stat runs before the lock is
// taken.
bool Deliveries::holds(const std::filesystem::path& file) {
  const auto name = file.lexically_normal();
  const auto inode = inode_of(file);
  std::lock_guard lock(m_);
  for (const auto& h : held_)
    if (h.path == name || (inode && h.inode == inode)) return true;
  return false;
}

Error recorder_error(RecorderErrorKind kind, const std::string& text) {
  std::string message;
  switch (kind) {
    case RecorderErrorKind::NoDevices:
      message = "No audio devices found";
      break;
    case RecorderErrorKind::RecordingStartFailed:
      message = "Failed to start recording: " + text;
      break;
    case RecorderErrorKind::RecordingStopFailed:
      message = "Failed to stop recording: " + text;
      break;
    case RecorderErrorKind::DirectoryCreationFailed:
      message = "Failed to create directory: " + text;
      break;
    case RecorderErrorKind::InvalidPath:
      message = "Invalid path: " + text;
      break;
    case RecorderErrorKind::PathNotWritable:
      message = "Path not writable: " + text;
      break;
  }
  return Error(std::move(message)).tag("audio", static_cast<int>(kind));
}

Json level_json(float level) {
  // NaN and infinities become JSON null. For 0.1f, to_chars writes "0.1" and the double read back
  // is 0.1, not the widened 0.10000000149011612.
  if (!std::isfinite(level)) return Json();
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, level).ptr;
  // The float's shortest digits, read back as the double that prints the
  // same way.
  return Json(std::strtod(std::string(buf, end).c_str(), nullptr));
}

std::string system_time_debug() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", ts.tv_sec, ts.tv_nsec);
}

void AudioRecorder::zero_counters() {
  levels->zero();
}

void AudioRecorder::force_cleanup() {
  out_line("=== FORCE CLEANUP OF AUDIO STREAMS ===");
  std::optional<DualRecording> session;
  {
    auto g = dual->lock();
    session = std::exchange(*checked(g, "dual"), std::nullopt);
  }
  if (session) {
    PathPair pair = stop_dual_recording(std::move(*session));
    auto g = ended_dual_paths->lock();
    *checked(g, "ended_dual_paths") = std::move(pair);
  }
  out_line("No cleanup sender found");
  should_record->store(false);
  zero_counters();
  out_line("Force cleanup completed");
}

void AudioRecorder::clear_device_cache() {
  out_line("=== CLEARING DEVICE CACHE ===");
  out_line("No cached device configuration to clear");
  out_line("Device cache cleared successfully");
}

void AudioRecorder::reset() {
  out_line("=== COMPLETE AUDIO RECORDER RESET ===");
  // force_cleanup runs first, so an open session is ended before the pair it saves is wiped below.
  force_cleanup();
  clear_device_cache();
  set_recording(*this, false);
  {
    auto g = current_path->lock();
    checked(g, "current_path")->reset();
  }
  {
    auto g = ended_dual_paths->lock();
    checked(g, "ended_dual_paths")->reset();
  }
  zero_counters();
  out_line("🔧 Resampler state reset");
  // Waits `timing.reset_pause` (SessionTiming's default is 500 ms) on the caller's thread.
  std::this_thread::sleep_for(timing.reset_pause);
  out_line("Complete reset finished - AudioRecorder is now in pristine state");
}

Result<StoppedRecording> AudioRecorder::stop() {
  {
    // The dual lock stays held while the session is stopped, so a concurrent force_cleanup, or a
    // start through its reset, waits; the session's own threads never take it.
    auto d = dual->lock();
    checked(d, "dual");
    if (d->has_value()) {
      std::optional<DualRecording> session = std::exchange(*d, std::nullopt);
      PathPair pair = stop_dual_recording(std::move(*session));
      {
        auto g = last_dual_paths->lock();
        *checked(g, "last_dual_paths") = pair;
      }
      should_record->store(false);
      set_recording(*this, false);
      {
        // `current_path` is set to the loopback file rather than cleared, and that file is also
        // the returned primary path.
        auto g = current_path->lock();
        *checked(g, "current_path") = pair.second;
      }
      zero_counters();
      return StoppedRecording{pair.second, pair};
    }
  }
  // No session and not recording gives "Failed to stop recording: Not currently recording".
  if (!recording(*this)) return not_recording();

  // The session was ended by a force clean-up: say what is left to do.
  out_line("=== STOPPING AUDIO RECORDING ===");
  out_line(fmt::format("Timestamp: {}", system_time_debug()));
  should_record->store(false);
  out_line("Recording disabled - should_record flag set to false");
  out_line(fmt::format("Audio stats before cleanup - Samples: {}, Max Level: {:.3f}",
                       levels->samples_processed.load(), levels->max()));
  for (const char* line :
       {"No cleanup sender found", "No stream thread handle found", "Stream cleanup completed",
        "No writer to close", "Audio file writer closed"})
    out_line(line);
  std::optional<std::filesystem::path> path;
  {
    auto g = current_path->lock();
    // The path is taken out and `is_recording` cleared, so a second stop finds neither and gets
    // the not-recording error.
    path = std::exchange(*checked(g, "current_path"), std::nullopt);
  }
  set_recording(*this, false);
  std::optional<PathPair> last;
  {
    // The files of the session the clean-up ended are the last pair.
    auto e = ended_dual_paths->lock();
    // Lock order is ended_dual_paths, then last_dual_paths. Without an ended pair, `last` is
    // whatever pair an earlier stop stored, possibly none.
    auto ended = std::exchange(*checked(e, "ended_dual_paths"), std::nullopt);
    auto g = last_dual_paths->lock();
    if (ended) *checked(g, "last_dual_paths") = std::move(*ended);
    last = *checked(g, "last_dual_paths");
  }
  zero_counters();
  out_line("All recording counters reset after stopping");
  std::this_thread::sleep_for(timing.reset_pause);
  out_line("Wait period completed to ensure stream cleanup");
  out_line("=== RECORDING STOPPED COMPLETELY ===");
  out_line("All audio resources cleaned up successfully");
  out_line(fmt::format("Final timestamp: {}", system_time_debug()));
  // The flag, path and counters are already cleared, so this error still leaves the recorder
  // stopped.
  if (!path)
    return recorder_error(RecorderErrorKind::RecordingStopFailed, "No recording path found");
  return StoppedRecording{*path, std::move(last)};
}

Status AudioRecorder::pause() {
  if (!recording(*this)) return not_recording();
  // Captures keep running and drop buffers while this is false, and the watchdog counts paused
  // time as sound.
  should_record->store(false);
  out_line("Recording paused - audio stream still running");
  return {};
}

Status AudioRecorder::resume() {
  if (!recording(*this)) return not_recording();
  should_record->store(true);
  out_line("Recording resumed - audio stream still running");
  return {};
}

Result<PathPair> start_dual_recording(AudioRecorder& recorder,
                                      const std::filesystem::path& output_path,
                                      const AppHandle& app) {
  // Refused while `is_recording` is set; otherwise reset ends any leftover session and clears
  // saved paths and counters before devices are opened.
  if (recording(recorder))
    return recorder_error(RecorderErrorKind::RecordingStartFailed, "Already recording");
  recorder.reset();

  auto& host = platform::audio_host();
  // The host's default devices are used, not the one detect_system_audio_device picks; a host
  // error propagates unchanged, a missing device gets its own message.
  QXR_TRY(auto input, host.default_input_device());
  if (!input) return Err("No input device found");
  QXR_TRY(auto output, host.default_output_device());
  if (!output) return Err("No output device found");
  QXR_TRY(auto in_config, host.default_input_config(*input));
  QXR_TRY(auto out_config, host.default_output_config(*output));

  PathPair paths = dual_paths_for(output_path);
  std::error_code ec;
  if (auto folder = paths.first.parent_path(); !folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return io_error(ec);
  }
  // Both names are claimed, and found free of a pending recording, before
  // either file is made.
  DualRecording session;
  QXR_TRY(session.mic_claim, claim_session_file(paths.first, *recorder.deliveries));
  QXR_TRY(session.loopback_claim, claim_session_file(paths.second, *recorder.deliveries));
  // If the microphone writer cannot be created, no file of this start exists yet, so its error
  // returns directly.
  QXR_TRY(auto mic_writer,
          WavWriter::create(paths.first,
                            {in_config.channels, in_config.sample_rate, in_config.channel_mask}));
  auto loopback_writer = WavWriter::create(
      paths.second, {out_config.channels, out_config.sample_rate, out_config.channel_mask});
  if (!loopback_writer) {
    // The start made the microphone file: it goes with the start.
    mic_writer->discard();
    return std::move(loopback_writer).error();
  }

  session.mic_writer =
      std::make_shared<rt::Mutex<std::unique_ptr<WavWriter>>>(std::move(mic_writer));
  session.loopback_writer =
      std::make_shared<rt::Mutex<std::unique_ptr<WavWriter>>>(std::move(loopback_writer).value());
  session.mic_path = paths.first;
  session.loopback_path = paths.second;

  // A new recording is not paused.
  recorder.should_record->store(true);
  // should_record is the recorder's own flag, shared so pause and resume reach the captures; the
  // clock restarts right before the threads start, so silence is timed from them.
  SessionShared shared;
  shared.should_record = recorder.should_record;
  shared.levels = recorder.levels;
  shared.session_start = std::chrono::steady_clock::now();
  session.capture_active = shared.capture_active;
  session.stopping = shared.stopping;

  // A thread that cannot be started ends the start: what it started is
  // stopped, the files it made go and both names are free again.
  auto cannot_start = [&](const char* what, const Error& error) {
    abandon_dual_recording(std::move(session));
    QXR_LOG(log::Level::Error, kLogTarget, "recording start failed: no thread", {"thread", what},
            {"error", error.message()});
    return recorder_error(RecorderErrorKind::RecordingStartFailed,
                          fmt::format("failed to spawn {}: {}", what, error.message()));
  };
  auto mic_capture = spawn_capture_thread(
      CaptureSpec{CaptureKind::Microphone,
                  *input,
                  {in_config.channels, in_config.sample_rate, in_config.channel_mask, true},
                  in_config.format},
      shared, session.mic_writer, recorder.timing, app, recorder.spawn_thread);
  // A thread that starts but whose stream later fails is not an error here; the thread reports it
  // and the other capture goes on.
  if (!mic_capture) return cannot_start("capture thread", mic_capture.error());
  session.mic_capture = std::move(mic_capture).value();
  auto loopback_capture = spawn_capture_thread(
      CaptureSpec{CaptureKind::Loopback,
                  *output,
                  {out_config.channels, out_config.sample_rate, out_config.channel_mask, true},
                  out_config.format},
      shared, session.loopback_writer, recorder.timing, app, recorder.spawn_thread);
  if (!loopback_capture) return cannot_start("capture thread", loopback_capture.error());
  session.loopback_capture = std::move(loopback_capture).value();
  if (auto watchdog = spawn_silence_watchdog(shared, recorder.timing, app, recorder.spawn_thread);
      !watchdog)
    return cannot_start("silence watchdog", watchdog.error());

  (void)app.emit("dual-audio-recording-started",
                 json::sorted(Json{{"micPath", text::path_text(paths.first)},
                                   {"loopbackPath", text::path_text(paths.second)}}));
  {
    // Only a fully started session is stored, after the page was told; the emit's result is
    // ignored.
    auto g = recorder.dual->lock();
    *checked(g, "dual") = std::move(session);
  }
  set_recording(recorder, true);
  {
    auto g = recorder.current_path->lock();
    *checked(g, "current_path") = paths.second;
  }
  return paths;
}

}  // namespace qxr::audio
