// The background delivery of a finished video recording: a storage task
// (signed link, then upload) and a summary task, each holding one of the two
// permits of UPLOAD_SEMAPHORE while it works, recording progress and
// failures in the upload journal and reporting to the page as
// "storage-upload-status" and "summarize-status".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "dispatch/dispatch.h"

namespace qxr::video {

// The log target of the delivery's error events.
inline constexpr std::string_view kMediaRecorderLogTarget = "app_lib::video::media_recorder";

using Session = std::shared_ptr<auth::SharedAuthState>;

// The managed session that the dispatcher injects into `call`.
Result<Session> session_of(const Call& call);

// Who started a task: "live", "recovered" or "retry".
struct UploadJob {
  AppHandle app;
  std::string mp4_path;
  std::string base_url;         // the storage or the summary service
  std::string output_filename;  // storage only: the remote name
  std::string source;
  Session session;
};

// UPLOAD_SEMAPHORE: two permits, waiters served in arrival order.
rt::Semaphore& upload_semaphore();
// Waits for a permit; given back when the permit is dropped.
rt::Semaphore::Permit acquire_upload_permit();

void storage_upload_task(const UploadJob& job);
void summarize_upload_task(const UploadJob& job);

// Start the tasks detached on the run-time and return at once.
void spawn_storage_upload(UploadJob job);
void spawn_summarize_upload(UploadJob job);

// A finished recording that could not be entered in the upload journal:
// no upload is started for it (it would not survive a restart, and its
// inputs, kept for the next recovery, would be delivered a second time).
// Logs the error and tells the page with a "storage-upload-status" of
// status "FAILED".
void report_not_journaled(const AppHandle& app, const std::string& mp4_path,
                          std::string_view source, const Error& error);

// Whether a storage or summary task for `mp4_path` (compared byte for byte)
// is live in this process: started and not yet ended, waiting for a permit
// included, or about to be started (DeliveryInFlight). The retry pass
// leaves such an entry alone.
bool upload_in_flight(std::string_view mp4_path);

// Counts `mp4_path` as being delivered by this process for the life of the
// object. Each task holds one; combine and upload and recovery hold one from
// before they enter a recording in the journal until its tasks are started,
// so that a retry pass in between does not start a second delivery.
class DeliveryInFlight {
 public:
  explicit DeliveryInFlight(std::string mp4_path);
  ~DeliveryInFlight();
  DeliveryInFlight(const DeliveryInFlight&) = delete;
  DeliveryInFlight& operator=(const DeliveryInFlight&) = delete;

 private:
  std::string path_;
};

// The inline command notify_summary_complete.
Result<Json> notify_summary_complete(Call& call);

}  // namespace qxr::video
