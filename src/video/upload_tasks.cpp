/*
 * Runs the two background deliveries of a recording: each task counts its path as live, waits for
 * one of the two shared upload permits, calls the storage or summary service, writes the outcome
 * to the upload journal and emits a key-sorted status event. The spawn functions take their own
 * DeliveryInFlight before handing the job to the run-time and keep it in the closure, so the path
 * is counted from before the task starts until it ends. One mutex-guarded map of path to holder
 * count is the state that upload_in_flight reads.
 */
#include "video/upload_tasks.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"
#include "recordings/paths.h"
#include "services/summary.h"
#include "services/upload.h"
#include "services/upload_journal.h"
#include "telemetry/console.h"
#include "telemetry/log.h"

namespace qxr::video {

using telemetry::out_line;

namespace {

using log::Level;

// 512000 bytes is 500 × 1024, the "500KB" named in the refusal; a smaller file is marked as a
// terminal summary failure instead of being sent.
constexpr std::uint64_t kMinSummaryBytes = 512000;

// The payload's keys are sorted before sending, and the emit's result is dropped.
void emit_sorted(const AppHandle& app, std::string_view name, const Json& payload) {
  (void)app.emit(name, json::sorted(payload));
}

// The MP4 paths with a live task, each with its count of tasks.
std::mutex g_in_flight_lock;
// std::less<> allows lookups by std::string_view, so upload_in_flight finds a path without
// building a std::string.
std::map<std::string, int, std::less<>> g_in_flight;

}  // namespace

DeliveryInFlight::DeliveryInFlight(std::string mp4_path) : path_(std::move(mp4_path)) {
  std::lock_guard lock(g_in_flight_lock);
  // operator[] makes a missing entry at 0 before the increment, so the first holder leaves 1 and a
  // second holder of the same path leaves 2.
  ++g_in_flight[path_];
}

DeliveryInFlight::~DeliveryInFlight() {
  std::lock_guard lock(g_in_flight_lock);
  auto it = g_in_flight.find(path_);
  // The entry is erased only when its count reaches zero; while the spawn's holder and the task's
  // own holder overlap, the path stays counted.
  if (it != g_in_flight.end() && --it->second == 0) g_in_flight.erase(it);
}

Result<Session> session_of(const Call& call) {
  auto session = call.app.state<auth::SharedAuthState>();
  if (!session)
    return Err(fmt::format("state not managed for field `authState` on command `{}`", call.name));
  return session;
}

rt::Semaphore& upload_semaphore() {
  // A function-local static, made once on first use; its two permits are shared by storage and
  // summary tasks, so at most two uploads of either kind run at once.
  static rt::Semaphore semaphore(2);
  return semaphore;
}

rt::Semaphore::Permit acquire_upload_permit() {
  return upload_semaphore().acquire();
}

void storage_upload_task(const UploadJob& job) {
  // Taken before the permit, so a task still waiting for a permit counts as in flight.
  DeliveryInFlight live(job.mp4_path);
  // The permit is held until the function returns, covering the upload, the journal update and the
  // event.
  auto permit = acquire_upload_permit();
  out_line(fmt::format("🚀 Storage upload start ({}): {}", job.source, job.mp4_path));
  auto result = services::upload_file_to_storage(
      *job.session, recordings::path_from_text(job.mp4_path), job.base_url, job.output_filename);
  Json payload = {{"filePath", job.mp4_path}, {"source", job.source}};
  if (result) {
    const auto& stored = result.value();
    out_line(fmt::format("✅ Storage upload done → {} ({})", job.mp4_path, stored.file_name));
    // Only the file that was read is marked delivered (and maybe deleted).
    services::journal_mark_storage_done(job.mp4_path, stored.file);
    payload["status"] = "DONE";
  } else {
    const auto& failure = result.failure();
    services::journal_record_failure(job.mp4_path, services::DeliveryHalf::Storage,
                                     failure.terminal);
    QXR_LOG(Level::Error, kMediaRecorderLogTarget,
            "storage upload failed; recording kept for retry", {"path", job.mp4_path},
            {"source", job.source}, {"terminal", failure.terminal}, {"error", failure.message});
    payload["status"] = "FAILED";
    payload["error"] = failure.message;
  }
  emit_sorted(job.app, "storage-upload-status", payload);
}

void report_not_journaled(const AppHandle& app, const std::string& mp4_path,
                          std::string_view source, const Error& error) {
  QXR_LOG(Level::Error, kMediaRecorderLogTarget,
          "recording could not be entered in the upload journal; not uploaded, inputs kept",
          {"path", mp4_path}, {"source", std::string(source)}, {"error", error.message()});
  emit_sorted(app, "storage-upload-status",
              {{"filePath", mp4_path},
               {"source", std::string(source)},
               {"status", "FAILED"},
               {"error", "Upload not started: the upload journal could not be written (" +
                             error.message() + "); the recording's source files are kept"}});
}

void summarize_upload_task(const UploadJob& job) {
  DeliveryInFlight live(job.mp4_path);
  auto permit = acquire_upload_permit();
  out_line(fmt::format("🚀 Summarize upload start ({}): {}", job.source, job.mp4_path));
  Json payload = {{"filePath", job.mp4_path}, {"source", job.source}};

  struct Meta {
    int error = 0;
    std::uint64_t size = 0;
  };
  // The stat runs off the async threads, and errno is read inside the lambda right after the call
  // fails; the size is 0 on failure.
  Meta meta = rt::run_blocking([&] {
    struct stat st {};
    if (::stat(recordings::path_from_text(job.mp4_path).c_str(), &st) != 0) return Meta{errno, 0};
    return Meta{0, static_cast<std::uint64_t>(st.st_size)};
  });
  // A file whose metadata cannot be read is reported but not recorded in the journal, unlike the
  // too-small case below.
  if (meta.error != 0) {
    const std::string why = text::os_error_text(meta.error);
    QXR_LOG(Level::Error, kMediaRecorderLogTarget,
            "summarize upload refused: could not read the file's metadata", {"path", job.mp4_path},
            {"source", job.source}, {"error", why});
    payload["status"] = "FAILED";
    payload["error"] = "Failed to get file metadata: " + why;
    emit_sorted(job.app, "summarize-status", payload);
    return;
  }
  // For example, a 300 KB file is 307200 bytes, under 512000, so the error reads "The file size
  // (300.00 KB) is too small".
  if (meta.size < kMinSummaryBytes) {
    services::journal_record_failure(job.mp4_path, services::DeliveryHalf::Summary, true);
    QXR_LOG(Level::Error, kMediaRecorderLogTarget,
            "summarize upload refused: file below the minimum size", {"path", job.mp4_path},
            {"source", job.source}, {"bytes", meta.size});
    payload["status"] = "FAILED";
    payload["error"] = fmt::format(
        "File too small: The file size ({:.2f} KB) is too small. Minimum file size is {:.2f} KB "
        "(500KB).",
        static_cast<double>(meta.size) / 1024.0, 500.0);
    emit_sorted(job.app, "summarize-status", payload);
    return;
  }

  auto result = services::upload_to_summarize_api(
      *job.session, recordings::path_from_text(job.mp4_path), job.base_url);
  if (result) {
    const auto& status = result.value();
    out_line(fmt::format("✅ Summarize upload done for {} (tracking_key={})", job.mp4_path,
                         status.tracking_key));
    // The tracking key is stored so that notify_summary_complete can later mark this entry done by
    // its key.
    services::journal_set_tracking_key(job.mp4_path, status.tracking_key);
    payload["status"] = "SUMMARIZING";
    payload["data"] = services::summary_event_data(status);
  } else {
    const auto& failure = result.failure();
    // The failure text is split into an optional API code and a message; without a code, errorCode
    // is sent as null and the log shows "-".
    auto [code, message] = services::parse_api_code(failure.message);
    services::journal_record_failure(job.mp4_path, services::DeliveryHalf::Summary,
                                     failure.terminal);
    QXR_LOG(Level::Error, kMediaRecorderLogTarget,
            "summarize upload failed; recording kept for retry", {"path", job.mp4_path},
            {"source", job.source}, {"terminal", failure.terminal}, {"code", code.value_or("-")},
            {"error", failure.message});
    payload["status"] = "FAILED";
    payload["error"] = message;
    payload["errorCode"] = json::or_null(code);
  }
  emit_sorted(job.app, "summarize-status", payload);
}

// The task counts as live from here on, before the run-time starts it.
void spawn_storage_upload(UploadJob job) {
  auto live = std::make_shared<DeliveryInFlight>(job.mp4_path);
  // The closure's copy of `live` keeps the path counted until the closure is destroyed,
  // overlapping the task's own DeliveryInFlight so there is no moment in between when the path
  // looks free.
  rt::spawn([job = std::move(job), live] { storage_upload_task(job); });
}

void spawn_summarize_upload(UploadJob job) {
  auto live = std::make_shared<DeliveryInFlight>(job.mp4_path);
  rt::spawn([job = std::move(job), live] { summarize_upload_task(job); });
}

bool upload_in_flight(std::string_view mp4_path) {
  std::lock_guard lock(g_in_flight_lock);
  // The count is always above zero here, since entries that reach zero are erased.
  return g_in_flight.find(mp4_path) != g_in_flight.end();
}

Result<Json> notify_summary_complete(Call& call) {
  Args args(call);
  QXR_TRY(std::string key, args.req<std::string>("trackingKey"));
  (void)services::journal_mark_summary_done(key);
  return Json();
}

}  // namespace qxr::video
