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
#include "recordings/file_names.h"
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

// A save between its init and its finalize in this process: the claim on
// its name and the file that init made, so that a file removed or replaced
// meanwhile (its folder deleted) is reported rather than made again with
// the later batches only. Finalize needs none of it: a save whose init
// came from another process, or before an earlier finalize, is finalized
// from its file alone.
struct HeldSave {
  recordings::OutputClaim claim;
  dev_t dev = 0;
  ino_t ino = 0;
  // The first append since init that failed: the file misses its batch
  // (also when the mark of it could not be written).
  std::optional<std::string> failed_append;
};
std::mutex g_saves_lock;
std::map<std::string, HeldSave> g_saves;  // by the path's bytes

Error lost(const std::string& path_text) {
  return Err("Video file is no longer at its path: " + path_text);
}

bool same_file(const struct stat& st, const HeldSave& held) {
  return st.st_dev == held.dev && st.st_ino == held.ino;
}

// The mark of a save that misses a batch: ".NAME.incomplete" beside the
// file, holding the text of the first append that failed. It is on disk, not
// in this process, so a finalize of another process, or after a restart,
// sees it too; each append writes it before its batch and removes it after
// (unless an earlier append left it), so an append cut off by a crash
// leaves it as well. Only init removes a mark that stays: the save begins
// anew. No name a page gives a save ends in ".incomplete" (its extension
// is always "webm").
fs::path incomplete_mark(const fs::path& path) {
  return path.parent_path() /
         recordings::bounded_file_name("." + path.filename().string(), ".incomplete");
}

// The text of the mark, when there is one.
std::optional<std::string> read_incomplete_mark(const fs::path& path) {
  return read_regular_file(incomplete_mark(path));
}

// Writes the mark with `text`; the system's text when it cannot.
std::optional<std::string> write_incomplete_mark(const fs::path& path, const std::string& text) {
  auto opened = open_recording_for_write(incomplete_mark(path), O_CREAT | O_TRUNC, "");
  if (!opened) return opened.error().message();
  auto failed = write_all(*opened, text.data(), text.size());
  ::close(*opened);
  return failed;
}

void remove_incomplete_mark(const fs::path& path) {
  ::unlink(incomplete_mark(path).c_str());
}

// Writes one batch to the save's file: the one init made when `held`, else
// the file at the name, claimed for the batch. Once the name is the save's,
// whatever keeps the batch out of the file marks the save incomplete.
Result<Json> append_batch(const fs::path& path, const HeldSave* held,
                          const std::vector<std::vector<std::uint8_t>>& chunks) {
  const std::string path_text = text::path_text(path);
  const std::string open_failure = "Failed to open file for appending: ";
  // Without an init in this process the name is claimed for this batch.
  std::optional<recordings::OutputClaim> batch_claim;
  if (!held) {
    QXR_TRY(batch_claim, claim_recording_output(path));
  }
  const bool marked_before = read_incomplete_mark(path).has_value();
  int fd = -1;
  const auto failed = [&](std::string text) -> Error {
    if (fd >= 0) ::close(fd);
    if (!marked_before) (void)write_incomplete_mark(path, text);
    return Err(std::move(text));
  };
  // Marked before the batch goes in: a crash in the middle leaves the mark.
  if (!marked_before)
    if (auto e = write_incomplete_mark(
            path, "an append was cut off before it wrote its whole batch: " + path_text))
      return failed(open_failure + *e);
  struct stat st {};
  if (held && (::lstat(path.c_str(), &st) != 0 || !same_file(st, *held)))
    return failed(lost(path_text).message());
  auto opened = open_recording_for_write(path, held ? O_APPEND : O_CREAT | O_APPEND, open_failure);
  if (!opened) return failed(opened.error().message());
  fd = *opened;
  if (held && (::fstat(fd, &st) != 0 || !same_file(st, *held)))
    return failed(lost(path_text).message());
  std::uint64_t written = 0;
  for (const auto& chunk : chunks) {
    if (auto e = write_all(fd, chunk.data(), chunk.size()))
      return failed("Failed to write chunk: " + *e);
    written += chunk.size();
  }
  if (!recordings::still_at_path(fd, path)) return failed(lost(path_text).message());
  ::close(fd);
  if (!marked_before) remove_incomplete_mark(path);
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
  if (auto it = g_saves.find(path.native()); it != g_saves.end()) {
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
  // The save begins anew: a batch that an earlier save missed is gone.
  remove_incomplete_mark(path);
  held.dev = st.st_dev;
  held.ino = st.st_ino;
  g_saves.emplace(path.native(), std::move(held));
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
  std::lock_guard lock(g_saves_lock);
  auto it = g_saves.find(path.native());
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
    if (auto it = g_saves.find(path.native()); it != g_saves.end()) {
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
  // Without the save's claim (its init came from another process, or an
  // earlier finalize ended it here) the name is claimed for this check: a
  // file that another writer is writing, or a recording still pending there
  // (a capture, a journaled MP4), is no save.
  std::optional<recordings::OutputClaim> claim;
  if (!held) {
    QXR_TRY(claim, claim_recording_output(path));
  }
  // A save that misses a batch is not reported saved, whichever process
  // appended it.
  if (held && held->failed_append) return Err("Video file is incomplete: " + *held->failed_append);
  if (auto mark = read_incomplete_mark(path)) return Err("Video file is incomplete: " + *mark);
  if (st.st_size == 0) return Err("Video file was created but is empty");
  out_line(fmt::format("Video saved successfully: {} ({} bytes)", path_text,
                       static_cast<std::uint64_t>(st.st_size)));
  return Json(path_text);
}

}  // namespace qxr::video
