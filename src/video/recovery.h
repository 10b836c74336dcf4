// Recovery of interrupted recordings: at every start the page asks for a
// reconcile pass, which joins the segment groups a crash left behind, turns
// every raw capture that is not being recorded now into a finished MP4,
// records it in the upload journal, starts its uploads, and removes what it
// dealt with from the manifest and the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "dispatch/dispatch.h"
#include "video/manifest.h"

namespace qxr::video {

// A raw capture or a segment smaller than this is not worth salvaging.
inline constexpr std::uint64_t kMinSalvageBytes = 65536;

struct ReconciledRecording {
  std::string raw_path;
  std::string output_path;
  std::uint64_t bytes = 0;
};
Json reconciled_to_json(const ReconciledRecording& r);

// One pass (with its follow-up passes); never fails. A call while a pass
// runs asks for a follow-up pass and answers an empty list.
std::vector<ReconciledRecording> run_reconcile_pass(const AppHandle& app);

// Joins every group of two or more usable segments that is not being
// recorded into a captured "rejoined-" entry.
void rejoin_segment_groups();

// The entries whose raw file is a regular file of at least kMinSalvageBytes.
std::vector<RecordingEntry> usable_segments(const std::vector<RecordingEntry>& group);

struct FfmpegRun {
  int exit_code = 0;  // -1 when a signal ended it
  std::string out;
  std::string err;
};
// FFmpeg with `args`, both outputs collected. "Failed to run ffmpeg: {}"
// when it cannot start.
Result<FfmpegRun> run_ffmpeg_blocking(const std::filesystem::path& ffmpeg,
                                      const std::vector<std::string>& args);

// "exit code: 1"; a code with its highest bit set in hexadecimal ("0x...").
std::string exit_status_text(int code);

// The command reconcile_recordings.
Result<Json> reconcile_recordings(Call& call);

// reconcile_recordings.
void register_recovery_commands(Dispatcher& dispatcher);

}  // namespace qxr::video
