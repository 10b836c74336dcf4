/*
 * Registers the audio commands with the dispatcher: recorder controls, level readouts,
 * input-device queries, recording-path helpers and stop-and-upload. Handlers that touch the
 * recorder fetch the shared AudioRecorder from the application state and run their body while
 * holding its mutex, so they run one at a time. Those handlers are wrapped by guarded, which
 * catches a std::exception thrown inside (a missing state, a broken lock) and turns it into a
 * logged error result. The path commands neither fetch the recorder nor are guarded.
 */
#include "audio/commands.h"

#include <fmt/format.h>

#include "audio/devices.h"
#include "audio/recorder.h"
#include "audio/recording_paths.h"
#include "audio/stop_upload.h"
#include "core/text.h"
#include "recordings/paths.h"
#include "telemetry/console.h"
#include "telemetry/log.h"

namespace qxr::audio {

using recordings::default_recordings_dir;

namespace {

constexpr const char* kLogTarget = "app_lib::audio::recorder";

// An internal failure (a broken lock) ends the command, not the process:
// logged, and answered with its text.
Handler guarded(std::string name, Handler handler) {
  // The name is captured by value so the log line can say which command failed. Only
  // std::exception and its subclasses are caught; any other thrown type propagates.
  return [name = std::move(name), handler = std::move(handler)](Call& call) -> Result<Json> {
    try {
      return handler(call);
    } catch (const std::exception& e) {
      QXR_LOG(log::Level::Error, kLogTarget, "command ended by an internal error",
              {"command", name}, {"error", e.what()});
      return Err(e.what());
    }
  };
}

std::shared_ptr<SharedAudioRecorder> recorder_of(const Call& call) {
  auto recorder = call.app.state<SharedAudioRecorder>();
  // The throw is caught by guarded and becomes the command's error, so callers need no check of
  // their own.
  if (!recorder) throw InternalError("state not managed: AudioRecorder");
  return recorder;
}

// Runs `body` with the recorder's mutex held for the whole call.
template <class F>
Result<Json> with_recorder(const Call& call, F body) {
  auto shared = recorder_of(call);
  // The guard lives until body returns, so the whole body runs under the recorder's lock,
  // including any device enumeration inside it.
  auto guard = shared->lock();
  return body(*checked(guard, "AudioRecorder"));
}

// Passes a failed Status on as the command's error; success answers a default Json.
Result<Json> null_or(Status s) {
  if (!s) return std::move(s).error();
  return Json();
}

Result<Json> start_system_audio_recording(Call& call) {
  QXR_TRY(auto output, Args(call).req<std::string>("outputPath"));
  // Before the policy: the file system would read the path only up to a NUL.
  QXR_TRY_STATUS(refuse_nul_in_path(output));
  // From here on the recorder receives the path as the validator returned it, not the caller's raw
  // string.
  QXR_TRY(auto accepted, recordings::validate_recording_output_path(output));
  return with_recorder(call, [&](AudioRecorder& r) -> Result<Json> {
    telemetry::out_line(fmt::format("Starting system audio recording to: {}", accepted));
    // The pair from start_dual_recording is not used; only its failure matters, and QXR_TRY
    // returns it as the command's error.
    QXR_TRY(auto pair, start_dual_recording(r, accepted, call.app));
    (void)pair;
    return Json();
  });
}

void register_recorder_controls(Dispatcher& d) {
  d.handle("start_system_audio_recording",
           guarded("start_system_audio_recording", start_system_audio_recording));
  d.handle("pause_system_audio_recording", guarded("pause_system_audio_recording", [](Call& c) {
             return with_recorder(c, [](AudioRecorder& r) { return null_or(r.pause()); });
           }));
  d.handle("resume_system_audio_recording", guarded("resume_system_audio_recording", [](Call& c) {
             return with_recorder(c, [](AudioRecorder& r) { return null_or(r.resume()); });
           }));
  d.handle("force_cleanup_audio_streams", guarded("force_cleanup_audio_streams", [](Call& c) {
             return with_recorder(c, [](AudioRecorder& r) -> Result<Json> {
               r.force_cleanup();
               return Json();
             });
           }));
  d.handle("reset_recording_counters", guarded("reset_recording_counters", [](Call& c) {
             return with_recorder(c, [](AudioRecorder& r) -> Result<Json> {
               r.zero_counters();
               return Json();
             });
           }));
  d.handle("get_audio_level", guarded("get_audio_level", [](Call& c) {
             return with_recorder(c, [](AudioRecorder& r) -> Result<Json> {
               // These readouts also go through with_recorder, so a reader waits while another
               // command holds the recorder.
               return level_json(r.levels->current());
             });
           }));
  d.handle("get_max_audio_level", guarded("get_max_audio_level", [](Call& c) {
             return with_recorder(
                 c, [](AudioRecorder& r) -> Result<Json> { return level_json(r.levels->max()); });
           }));
  d.handle("get_samples_processed", guarded("get_samples_processed", [](Call& c) {
             return with_recorder(c, [](AudioRecorder& r) -> Result<Json> {
               return Json(r.levels->samples_processed.load());
             });
           }));
}

void register_device_commands(Dispatcher& d) {
  d.handle("get_audio_devices", guarded("get_audio_devices", [](Call& c) {
             return with_recorder(c, [](AudioRecorder&) -> Result<Json> {
               // The recorder is not used here, but the host's input devices are listed afresh on
               // each call while its lock is held.
               QXR_TRY(auto devices, list_input_devices(platform::audio_host()));
               Json out = Json::array();
               for (const auto& dev : devices) out.push_back(device_json(dev));
               return out;
             });
           }));
  d.handle("find_system_audio_device", guarded("find_system_audio_device", [](Call& c) {
             return with_recorder(c, [](AudioRecorder& r) -> Result<Json> {
               QXR_TRY(auto devices, list_input_devices(platform::audio_host()));
               std::optional<std::string> preferred;
               {
                 // The preference is copied out in its own scope, so the preferred_device lock is
                 // released before detection runs.
                 auto g = r.preferred_device->lock();
                 preferred = *checked(g, "preferred_device");
               }
               return device_json(detect_system_audio_device(devices, preferred));
             });
           }));
  d.handle("set_preferred_audio_device",
           guarded("set_preferred_audio_device", [](Call& c) -> Result<Json> {
             QXR_TRY(auto name, Args(c).req<std::string>("name"));
             return with_recorder(c, [&](AudioRecorder& r) -> Result<Json> {
               auto g = r.preferred_device->lock();
               // The result of checked is discarded. The lock stays held across the log line and
               // the assignment.
               checked(g, "preferred_device");
               telemetry::out_line(fmt::format("Setting preferred audio device to: {}", name));
               *g = name;
               return Json();
             });
           }));
  d.handle("clear_audio_device_cache", guarded("clear_audio_device_cache", [](Call& c) {
             return with_recorder(c, [](AudioRecorder& r) -> Result<Json> {
               r.clear_device_cache();
               return Json();
             });
           }));
}

void register_path_commands(Dispatcher& d) {
  // No recorder lock is taken for the path commands; each answers a path or file name as text.
  d.handle("get_default_recordings_directory",
           [](Call&) -> Result<Json> { return Json(text::path_text(default_recordings_dir())); });
  d.handle("generate_recording_filename", [](Call& c) -> Result<Json> {
    QXR_TRY(auto format, Args(c).req<std::string>("format"));
    return Json(generate_recording_filename(format));
  });
  d.handle("get_default_recording_path", [](Call& c) -> Result<Json> {
    QXR_TRY(auto format, Args(c).req<std::string>("format"));
    QXR_TRY(auto path, default_recording_path(format));
    return Json(text::path_text(path));
  });
  d.handle("prepare_recording_path", [](Call& c) -> Result<Json> {
    QXR_TRY(auto path, Args(c).req<std::string>("path"));
    QXR_TRY(auto target, resolve_recording_path(path));
    return Json(text::path_text(target));
  });
}

}  // namespace

void register_audio_commands(Dispatcher& dispatcher) {
  register_recorder_controls(dispatcher);
  register_device_commands(dispatcher);
  register_path_commands(dispatcher);
  // The stop-and-upload handler comes from stop_and_upload_handler and gets the same guard as the
  // recorder controls.
  dispatcher.handle("stop_and_upload_system_audio_recording",
                    guarded("stop_and_upload_system_audio_recording", stop_and_upload_handler()));
}

}  // namespace qxr::audio
