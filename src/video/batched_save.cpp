#include "video/batched_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "recordings/paths.h"
#include "telemetry/console.h"
#include "video/file_io.h"
#include "video/output_claim.h"
#include "video/recording_sink.h"

namespace qxr::video {

using recordings::ensure_recordings_dir_for;
using recordings::ensure_video_recordings_dir;
using recordings::recording_output_path;
using telemetry::out_line;

namespace {

namespace fs = std::filesystem;

// Where the saved file of `filename` lives, after the folder is ensured.
Result<fs::path> save_path(std::string_view filename, std::string_view dir_failure_prefix,
                           bool whole_reason) {
  if (whole_reason) {
    auto dir = ensure_video_recordings_dir();
    if (!dir) return Err(std::string(dir_failure_prefix) + dir.error().message());
  } else {
    QXR_TRY_STATUS(ensure_recordings_dir_for(dir_failure_prefix));
  }
  QXR_TRY(fs::path path, recording_output_path(filename, "webm"));
  // The raw capture of a recording in progress has the same folder and may
  // have the same name: writing it here would wreck the capture.
  QXR_TRY_STATUS(check_not_recording(path));
  return path;
}

// A save between its init and its finalize: the claim on its name and the
// file that init made, so that a file removed or replaced meanwhile (its
// folder deleted) is reported rather than made again with the later
// batches only.
struct HeldSave {
  recordings::OutputClaim claim;
  dev_t dev = 0;
  ino_t ino = 0;
  // The first append since init that failed: the file misses its batch.
  std::optional<std::string> failed_append;
};
std::mutex g_saves_lock;
std::map<std::string, HeldSave> g_saves;

Error lost(const std::string& path_text) {
  return Err("Video file is no longer at its path: " + path_text);
}

bool same_file(const struct stat& st, const HeldSave& held) {
  return st.st_dev == held.dev && st.st_ino == held.ino;
}

// Writes one batch to the save's file: the one init made when `held`, else
// the file at the name, claimed for the batch.
Result<Json> append_batch(const fs::path& path, const HeldSave* held,
                          const std::vector<std::vector<std::uint8_t>>& chunks) {
  const std::string path_text = text::path_text(path);
  // Without an init in this process the name is claimed for this batch.
  std::optional<recordings::OutputClaim> batch_claim;
  int fd = -1;
  if (held) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !same_file(st, *held)) return lost(path_text);
    QXR_TRY(fd, open_recording_for_write(path, O_APPEND, "Failed to open file for appending: "));
    if (::fstat(fd, &st) != 0 || !same_file(st, *held)) {
      ::close(fd);
      return lost(path_text);
    }
  } else {
    QXR_TRY(batch_claim, claim_recording_output(path));
    QXR_TRY(fd, open_recording_for_write(path, O_CREAT | O_APPEND,
                                         "Failed to open file for appending: "));
  }
  std::uint64_t written = 0;
  for (const auto& chunk : chunks) {
    if (auto e = write_all(fd, chunk.data(), chunk.size())) {
      ::close(fd);
      return Err("Failed to write chunk: " + *e);
    }
    written += chunk.size();
  }
  const bool reachable = recordings::still_at_path(fd, path);
  ::close(fd);
  if (!reachable) return lost(path_text);
  out_line(fmt::format("Wrote {} bytes to {}", written, path_text));
  return Json();
}

}  // namespace

Result<Json> init_video_recording_save(Call& call) {
  QXR_TRY(auto filename, Args(call).req<std::string>("filename"));
  out_line("Initializing video recording save: " + filename);
  QXR_TRY(fs::path path, save_path(filename, "Failed to create recordings directory: ", false));
  const std::string path_text = text::path_text(path);
  out_line("Will save to: " + path_text);
  std::lock_guard lock(g_saves_lock);
  // The name stays this save's until its finalize; an init again of the same
  // save keeps its claim. A recording still pending at the name (journaled,
  // or a capture the manifest lists) is refused before the file is opened.
  HeldSave held;
  if (auto it = g_saves.find(path_text); it != g_saves.end()) {
    held.claim = std::move(it->second.claim);
    g_saves.erase(it);
  }
  if (!held.claim.held()) {
    QXR_TRY(held.claim, claim_recording_output(path));
  } else {
    QXR_TRY_STATUS(refuse_pending_recording(path, ManifestOwner::No));
  }
  // A symbolic link at the name is refused rather than written through, and
  // the file is emptied only once it is known to be a regular file.
  QXR_TRY(const int fd, open_recording_for_write(path, O_CREAT, "Failed to create video file: "));
  struct stat st {};
  if (::ftruncate(fd, 0) != 0 || ::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return Err("Failed to create video file: " + text::os_error_text(error));
  }
  ::close(fd);
  held.dev = st.st_dev;
  held.ino = st.st_ino;
  g_saves.emplace(path_text, std::move(held));
  Json result = Json::object();
  result["chunk_size"] = kVideoSaveChunkSize;
  result["path"] = path_text;
  return result;
}

Result<Json> append_video_chunks(Call& call) {
  Args args(call);
  QXR_TRY(auto filename, args.req<std::string>("filename"));
  QXR_TRY(auto chunks, args.req<std::vector<std::vector<std::uint8_t>>>("chunks"));
  QXR_TRY(auto batch_index, args.req<std::uint32_t>("batchIndex"));
  QXR_TRY(auto total_batches, args.req<std::uint32_t>("totalBatches"));
  out_line(fmt::format("Appending video chunks - batch {}/{} ({} chunks)",
                       static_cast<std::uint64_t>(batch_index) + 1, total_batches, chunks.size()));
  QXR_TRY(fs::path path, save_path(filename, "Failed to get recordings directory: ", true));
  const std::string path_text = text::path_text(path);
  std::lock_guard lock(g_saves_lock);
  auto it = g_saves.find(path_text);
  HeldSave* held = it == g_saves.end() ? nullptr : &it->second;
  auto appended = append_batch(path, held, chunks);
  if (!appended && held && !held->failed_append) held->failed_append = appended.error().message();
  return appended;
}

Result<Json> finalize_video_recording_save(Call& call) {
  QXR_TRY(auto filename, Args(call).req<std::string>("filename"));
  out_line("Finalizing video recording save: " + filename);
  QXR_TRY(fs::path path, save_path(filename, "Failed to create recordings directory: ", false));
  // A symbolic link at the name is refused, as init and append refuse it,
  // rather than reported with the size of whatever it points to.
  // The save ends here: its claim goes whatever the answer.
  std::optional<HeldSave> held;
  {
    std::lock_guard lock(g_saves_lock);
    if (auto it = g_saves.find(text::path_text(path)); it != g_saves.end()) {
      held.emplace(std::move(it->second));
      g_saves.erase(it);
    }
  }
  struct stat st {};
  const bool found = ::lstat(path.c_str(), &st) == 0;
  if (held && (!found || !same_file(st, *held))) return lost(text::path_text(path));
  if (!found) return Err("Failed to get file metadata: " + text::os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return Err("Failed to get file metadata: " + text::os_error_text(ELOOP));
  const std::string path_text = text::path_text(path);
  // Only a save this process made whole is reported saved: not a file that
  // another writer made at the name while this save's init was refused, nor
  // one that misses a batch.
  if (!held) return Err("Video save was not initialized: " + path_text);
  if (held->failed_append) return Err("Video file is incomplete: " + *held->failed_append);
  if (st.st_size == 0) return Err("Video file was created but is empty");
  out_line(fmt::format("Video saved successfully: {} ({} bytes)", path_text,
                       static_cast<std::uint64_t>(st.st_size)));
  return Json(path_text);
}

}  // namespace qxr::video
