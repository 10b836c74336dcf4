#include "video/retry_pending.h"

#include <sys/stat.h>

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

std::uint64_t run_pass(const AppHandle& app, const Session& session) {
  std::uint64_t due = 0;
  // The entries whose file could not be checked, and the first of them.
  struct {
    std::uint64_t count = 0;
    std::string path, error;
  } unreachable;
  // The snapshot only says which paths to look at: what each entry needs is
  // read again under the journal's lock when its turn comes, so a delivery
  // that ended meanwhile (a live upload finishing while the pass works
  // through the entries before it) is not started a second time.
  for (const PendingUpload& listed : services::journal_snapshot()) {
    const std::string& path = listed.mp4_path;
    struct stat st {};
    const std::filesystem::path file = recordings::path_from_text(path);
    if (::stat(file.c_str(), &st) != 0) {
      auto gone = services::journal_remove_if_gone(path);
      if (gone.outcome == services::GoneCheck::Outcome::Kept && unreachable.count++ == 0) {
        unreachable.path = path;
        unreachable.error = text::os_error_text(gone.error);
      }
      continue;
    }
    // A second upload of the same file would race the first (two PUTs, two
    // summaries with two tracking keys); the live task reports for itself.
    auto turn = services::journal_take_retry_turn(path, services::journal_now(),
                                                  static_cast<std::uint64_t>(st.st_dev),
                                                  [&] { return upload_in_flight(path); });
    if (!turn.entry) continue;
    const PendingUpload& e = *turn.entry;
    switch (turn.verdict) {
      case RetryEligibility::Skip:
        continue;
      case RetryEligibility::Exhausted:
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
    // Refused for good: the summary half has ended, the storage half goes on.
    if (services::summary_refused_for_good(e)) continue;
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
