#include "video/batched_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "recordings/paths.h"
#include "telemetry/console.h"
#include "video/file_io.h"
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

}  // namespace

Result<Json> init_video_recording_save(Call& call) {
  QXR_TRY(auto filename, Args(call).req<std::string>("filename"));
  out_line("Initializing video recording save: " + filename);
  QXR_TRY(fs::path path, save_path(filename, "Failed to create recordings directory: ", false));
  const std::string path_text = text::path_text(path);
  out_line("Will save to: " + path_text);
  // A symbolic link at the name is refused rather than written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Err("Failed to create video file: " + text::os_error_text(errno));
  ::close(fd);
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Err("Failed to open file for appending: " + text::os_error_text(errno));
  std::uint64_t written = 0;
  for (const auto& chunk : chunks) {
    if (auto e = write_all(fd, chunk.data(), chunk.size())) {
      ::close(fd);
      return Err("Failed to write chunk: " + *e);
    }
    written += chunk.size();
  }
  out_line(fmt::format("Wrote {} bytes to {}", written, text::path_text(path)));
  ::close(fd);
  return Json();
}

Result<Json> finalize_video_recording_save(Call& call) {
  QXR_TRY(auto filename, Args(call).req<std::string>("filename"));
  out_line("Finalizing video recording save: " + filename);
  QXR_TRY(fs::path path, save_path(filename, "Failed to create recordings directory: ", false));
  // A symbolic link at the name is refused, as init and append refuse it,
  // rather than reported with the size of whatever it points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Err("Failed to get file metadata: " + text::os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return Err("Failed to get file metadata: " + text::os_error_text(ELOOP));
  if (st.st_size == 0) return Err("Video file was created but is empty");
  const std::string path_text = text::path_text(path);
  out_line(fmt::format("Video saved successfully: {} ({} bytes)", path_text,
                       static_cast<std::uint64_t>(st.st_size)));
  return Json(path_text);
}

}  // namespace qxr::video
