// The retry pass over the upload journal: clears entries whose file is
// gone, retires exhausted ones ("upload-retired"), and restarts the
// delivery of every due entry with the source "retry".
#pragma once

#include <cstdint>

#include "dispatch/dispatch.h"
#include "video/upload_tasks.h"

namespace qxr::video {

// One pass; answers the count of due entries. Single-flight: a call while a
// pass runs waits for that pass and answers its count, so one entry is never
// started twice by overlapping passes.
std::uint64_t retry_pending_uploads_pass(const AppHandle& app, const Session& session);

// The command retry_pending_uploads.
Result<Json> retry_pending_uploads(Call& call);

}  // namespace qxr::video
