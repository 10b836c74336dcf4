/*
 * Implements the stop-and-upload command. It reads the arguments, stops the shared recorder under
 * its lock and checks that the stopped file exists. It then starts detached storage and summary
 * tasks. Each task holds the file in the recorder's Deliveries until its upload returns, and
 * reports through a "storage-upload-status" or "summarize-status" event. The command's answer
 * carries the paths at once and never waits for the tasks.
 */
#include "audio/stop_upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "audio/recorder.h"
#include "auth/auth_state.h"
#include "core/text.h"
#include "services/summary.h"
#include "services/upload.h"
#include "telemetry/console.h"
#include "telemetry/log.h"

namespace qxr::audio {
namespace {

namespace fs = std::filesystem;
using telemetry::err_line;
using telemetry::out_line;

constexpr const char* kLogTarget = "app_lib::audio::recorder";

bool blank(const std::string& s) {
  return text::trim_unicode(s).empty();
}

// A task's own failure (an event that cannot be sent) ends the task only.
void detach(const char* task, std::function<void()> body) {
  // Exceptions derived from std::exception are logged under the task's name and swallowed; results
  // of the work itself reach the page only through events.
  rt::spawn([task, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      QXR_LOG(log::Level::Error, kLogTarget, "background task ended by an internal error",
              {"task", task}, {"error", e.what()});
    }
  });
}

// Summary events go through here, so a failed emit ends that task with a logged internal error.
// Storage events instead discard emit failures.
void emit_or_throw(const AppHandle& app, const char* name, const Json& payload) {
  Status sent = app.emit(name, payload);
  if (!sent)
    throw InternalError(fmt::format("failed to emit {}: {}", name, sent.error().message()));
}

struct StorageJob {
  AppHandle app;
  fs::path path;
  std::string storage_url;
  std::string name;
  std::shared_ptr<auth::SharedAuthState> auth;
  // The file's delivery hold, let go before the outcome is told.
  std::shared_ptr<void> hold;
};

void upload_system_audio_to_storage(StorageJob& job) {
  std::string path = text::path_text(job.path);
  QXR_LOG(log::Level::Info, kLogTarget, "starting background audio upload", {"path", path});
  auto result = services::upload_to_storage(*job.auth, job.path, job.storage_url, job.name);
  job.hold.reset();
  if (result) {
    QXR_LOG(log::Level::Info, kLogTarget, "background audio upload succeeded", {"path", path},
            {"remote", result.value()});
    (void)job.app.emit("storage-upload-status",
                       Json{{"filePath", path}, {"source", "audio"}, {"status", "DONE"}});
  } else {
    const std::string& message = result.failure().message;
    QXR_LOG(log::Level::Error, kLogTarget,
            "background audio upload failed (recording is still saved locally)", {"path", path},
            {"error", message});
    (void)job.app.emit(
        "storage-upload-status",
        Json{{"error", message}, {"filePath", path}, {"source", "audio"}, {"status", "FAILED"}});
  }
}

struct SummaryJob {
  AppHandle app;
  fs::path path;
  std::string summary_url;
  std::shared_ptr<auth::SharedAuthState> auth;
  // As StorageJob's.
  std::shared_ptr<void> hold;
};

void summarize_system_audio(SummaryJob& job) {
  std::string path = text::path_text(job.path);
  out_line(fmt::format("🚀 Starting background upload to summarize API for: {}", path));
  // Used for the metadata and size failures, neither of which reaches the upload; the hold is
  // released before the event.
  auto failed = [&](const std::string& error) {
    job.hold.reset();
    emit_or_throw(job.app, "summarize-status",
                  Json{{"error", error}, {"filePath", path}, {"status", "FAILED"}});
  };
  // The stat runs on the blocking pool. errno is read right after the call, so the message
  // reflects that stat's failure.
  Result<std::uint64_t> size = rt::run_blocking([&]() -> Result<std::uint64_t> {
    struct stat st {};
    if (::stat(job.path.c_str(), &st) != 0)
      return Err("Failed to get file metadata: " + text::os_error_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
  });
  if (!size) {
    err_line(fmt::format("❌ File metadata check failed for {}: {}", path, size.error().message()));
    failed(size.error().message());
    return;
  }
  out_line(
      fmt::format("File size: {} bytes (minimum required: {} bytes)", *size, kMinSummarizeBytes));
  // A 102400-byte file is below 512000, so the task fails with "File too small: The file size
  // (100.00 KB) ...".
  if (auto small = too_small_text(*size)) {
    err_line(fmt::format("❌ File size validation failed for {}: {}", path, *small));
    failed(*small);
    return;
  }
  auto result = services::upload_to_summarize_api(*job.auth, job.path, job.summary_url);
  job.hold.reset();
  if (!result) {
    const std::string& message = result.failure().message;
    err_line(fmt::format("❌ Upload to summarize API failed for {}: {}", path, message));
    // The failure message is split into an optional code and its text; when no code is found,
    // "errorCode" is sent as null.
    auto [code, text] = services::parse_api_code(message);
    emit_or_throw(job.app, "summarize-status",
                  Json{{"error", text},
                       {"errorCode", json::or_null(code)},
                       {"filePath", path},
                       {"status", "FAILED"}});
    return;
  }
  const auto& answer = result.value();
  out_line(fmt::format("✅ Upload to summarize API completed successfully for {}", path));
  out_line(fmt::format("   Response - is_converting: {}, tracking_key: {}", answer.is_converting,
                       answer.tracking_key));
  // On success the hold has already been released, and the page gets "SUMMARIZING" with the
  // service's answer as data.
  emit_or_throw(job.app, "summarize-status",
                Json{{"data", services::summary_event_data(answer)}, {"status", "SUMMARIZING"}});
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + telemetry::debug_quoted(*value) + ")" : "None";
}

Result<Json> stop_and_upload_system_audio_recording(Call& call) {
  Args args(call);
  QXR_TRY(auto storage_url, args.req<std::string>("storageApiBaseUrl"));
  QXR_TRY(auto file_name, args.opt<std::string>("fileName"));
  QXR_TRY(auto summarize_url, args.opt<std::string>("summarizeApiBaseUrl"));
  QXR_TRY(auto allow_summarize, args.opt<bool>("allowSummarize"));
  QXR_TRY(auto allow_storage, args.opt<bool>("allowUploadToStorage"));
  auto recorder = call.app.state<SharedAudioRecorder>();
  auto auth = call.app.state<auth::SharedAuthState>();
  // Unmanaged state throws, so it becomes an internal error at the command's edge rather than an
  // ordinary Err.
  if (!recorder || !auth) throw InternalError("state not managed: AudioRecorder or AuthState");

  // This runs after every argument has parsed, so a missing or mistyped argument is reported
  // first; a URL of only whitespace counts as blank.
  if (blank(storage_url)) return Err("storage_api_base_url is required");
  out_line(fmt::format(
      "stop_and_upload_system_audio_recording called with: storage_url='{}', file_name={}, "
      "summarize_url={}",
      storage_url, debug_option(file_name),
      debug_option(summarize_url ? std::optional<std::string>("provided") : std::nullopt)));

  const bool storing = allow_storage.value_or(false);
  // Summarizing needs all three conditions: allowSummarize true with a summarizeApiBaseUrl of "  "
  // gives false, and the answer's isSummarizing is false.
  const bool summarizing =
      allow_summarize.value_or(false) && summarize_url && !blank(*summarize_url);
  StoppedRecording ended;
  std::shared_ptr<void> hold;
  {
    // The stop reads its own pair: a start and stop that run after it
    // cannot put theirs beside this path. The file the tasks will read is
    // held before any start can run: none writes over it until they end.
    auto guard = recorder->lock();
    auto& r = *checked(guard, "AudioRecorder");
    // A failed stop returns its error while the guard unwinds, and no hold has been taken.
    QXR_TRY(ended, r.stop());
    // The hold is taken under the recorder lock, so no start can reuse the name between the stop
    // and the hold; it is taken only when some task will run.
    if (storing || summarizing) hold = r.deliveries->hold(ended.path);
  }
  const fs::path& stopped = ended.path;
  const std::optional<PathPair>& pair = ended.pair;
  std::string stopped_text = text::path_text(stopped);
  out_line(fmt::format("Recording stopped successfully. File saved to: {}", stopped_text));
  struct stat st {};
  // If this fails, the recording is already stopped, no task starts, and the command's hold is
  // dropped on return.
  if (::stat(stopped.c_str(), &st) != 0)
    return Err(fmt::format("Recorded file does not exist: {}", stopped_text));

  std::string name = upload_name(file_name, stopped);
  if (storing) {
    // Each job copies the hold, so the file stays held until both tasks have released theirs.
    StorageJob job{call.app, stopped, storage_url, name, auth, hold};
    detach("upload_system_audio_to_storage",
           [job]() mutable { upload_system_audio_to_storage(job); });
  }
  if (summarizing) {
    SummaryJob job{call.app, stopped, *summarize_url, auth, hold};
    detach("summarize_system_audio", [job]() mutable { summarize_system_audio(job); });
  }
  // This drops the command's own copy, leaving the file held only by the running tasks.
  hold.reset();
  out_line("✅ Recording stopped. Upload running in background.");
  Json answer;
  answer["localFilePath"] = stopped_text;
  answer["isSummarizing"] = summarizing;
  // Without a pair, both file paths are answered as null.
  answer["micFilePath"] = pair ? Json(text::path_text(pair->first)) : Json();
  answer["loopbackFilePath"] = pair ? Json(text::path_text(pair->second)) : Json();
  return answer;
}

}  // namespace

std::optional<std::string> too_small_text(std::uint64_t size) {
  // A file of exactly 512000 bytes passes.
  if (size >= kMinSummarizeBytes) return std::nullopt;
  // The size is shown in units of 1024 bytes, while the limit is always printed as 500.00.
  return fmt::format(
      "File too small: The file size ({:.2f} KB) is too small. Minimum file size is {:.2f} KB "
      "(500KB).",
      static_cast<double>(size) / 1024.0, 500.0);
}

std::string upload_name(const std::optional<std::string>& file_name, const fs::path& file) {
  if (file_name && !blank(*file_name)) return *file_name;
  std::string own = file.filename().string();
  // An empty file name, as for a path ending in a separator, or a name that is not valid UTF-8
  // falls back to "recording.wav".
  if (!own.empty() && text::is_valid_utf8(own)) return own;
  return "recording.wav";
}

Handler stop_and_upload_handler() {
  return stop_and_upload_system_audio_recording;
}

}  // namespace qxr::audio
