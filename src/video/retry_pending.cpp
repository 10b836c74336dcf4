#include "video/retry_pending.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"
#include "recordings/paths.h"
#include "services/upload_journal.h"
#include "telemetry/console.h"
#include "telemetry/log.h"

namespace qxr::video {

using telemetry::out_line;

namespace {

using log::Level;
using services::PendingUpload;
using services::RetryEligibility;

bool present_and_not_blank(const std::optional<std::string>& text) {
  return text && !text::trim_unicode(*text).empty();
}

// Whether the recording at `path` is known to be gone: its name is absent
// from a folder that is there. A folder that is away (renamed, an unmounted
// drive, no permission, an I/O error) proves nothing.
bool known_gone(const std::filesystem::path& path, int stat_error) {
  if (stat_error != ENOENT) return false;
  struct stat folder {};
  const auto parent = path.parent_path();
  return ::stat(parent.empty() ? "." : parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
}

std::uint64_t run_pass(const AppHandle& app, const Session& session) {
  std::uint64_t due = 0;
  // The entries whose file could not be checked, and the first of them.
  struct {
    std::uint64_t count = 0;
    std::string path, error;
  } unreachable;
  for (const PendingUpload& e : services::journal_snapshot()) {
    struct stat st {};
    const std::filesystem::path file = recordings::path_from_text(e.mp4_path);
    if (::stat(file.c_str(), &st) != 0) {
      const int error = errno;
      if (known_gone(file, error)) {
        services::journal_remove(e.mp4_path);
      } else if (unreachable.count++ == 0) {
        unreachable.path = e.mp4_path;
        unreachable.error = text::os_error_text(error);
      }
      continue;
    }
    // A second upload of the same file would race the first (two PUTs, two
    // summaries with two tracking keys); the live task reports for itself.
    if (upload_in_flight(e.mp4_path)) continue;
    switch (services::retry_eligibility(e, services::journal_now())) {
      case RetryEligibility::Skip:
        continue;
      case RetryEligibility::Exhausted:
        services::journal_retire(e.mp4_path);
        QXR_LOG(Level::Error, kMediaRecorderLogTarget,
                "upload retired after exhausting its attempts; file kept on disk",
                {"path", e.mp4_path}, {"attempts", e.attempts}, {"storage_done", e.storage_done},
                {"summary_done", e.summary_done});
        (void)app.emit("upload-retired", json::sorted(Json{{"filePath", e.mp4_path},
                                                           {"attempts", e.attempts},
                                                           {"storageDone", e.storage_done},
                                                           {"summaryDone", e.summary_done}}));
        continue;
      case RetryEligibility::Due:
        break;
    }
    services::journal_record_attempt(e.mp4_path);
    if (!e.storage_done)
      spawn_storage_upload(
          {app, e.mp4_path, e.storage_api_base_url, e.output_filename, "retry", session});
    ++due;
    if (e.summary_done || !e.summary_required) continue;
    if (present_and_not_blank(e.tracking_key)) {
      Json data = {{"statusConvert", {{"isConverting", true}, {"trackingKey", *e.tracking_key}}}};
      (void)app.emit("summarize-status", json::sorted(Json{{"status", "SUMMARIZING"},
                                                           {"data", data},
                                                           {"filePath", e.mp4_path},
                                                           {"source", "retry"}}));
      continue;
    }
    if (present_and_not_blank(e.summarize_api_base_url))
      spawn_summarize_upload({app, e.mp4_path, *e.summarize_api_base_url, "", "retry", session});
  }
  // Once per pass, however many entries share the folder that is away.
  if (unreachable.count > 0)
    QXR_LOG(Level::Warn, kMediaRecorderLogTarget,
            "recordings cannot be reached; their uploads stay in the journal for the next pass",
            {"entries", unreachable.count}, {"path", unreachable.path},
            {"error", unreachable.error});
  if (due > 0)
    out_line(fmt::format("[upload_journal] retrying {} pending upload(s) on launch", due));
  return due;
}

// The pass in progress, shared by the calls that arrive while it runs.
std::mutex g_pass_lock;
std::shared_future<std::uint64_t> g_running;

}  // namespace

std::uint64_t retry_pending_uploads_pass(const AppHandle& app, const Session& session) {
  std::promise<std::uint64_t> mine;
  std::unique_lock lock(g_pass_lock);
  if (g_running.valid()) {
    auto running = g_running;
    lock.unlock();
    return running.get();
  }
  g_running = mine.get_future().share();
  lock.unlock();
  std::uint64_t count = 0;
  try {
    count = run_pass(app, session);
  } catch (...) {
    lock.lock();
    g_running = {};
    mine.set_exception(std::current_exception());
    throw;
  }
  lock.lock();
  g_running = {};
  mine.set_value(count);
  return count;
}

Result<Json> retry_pending_uploads(Call& call) {
  QXR_TRY(Session session, session_of(call));
  return Json(retry_pending_uploads_pass(call.app, session));
}

}  // namespace qxr::video
