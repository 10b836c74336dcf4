/*
 * Builds and checks the paths that audio recordings are written to inside the recordings folder.
 * ensure_writable_dir creates a missing folder, confirms it is a directory, and proves it writable
 * by writing and deleting a probe file. default_recording_path and resolve_recording_path both run
 * it on the recordings folder before joining a name; resolve_recording_path first refuses unsafe
 * or NUL-holding input, then runs it again on the target's parent. File names carry only the
 * current UTC second, so two calls within one second give the same name.
 */
#include "audio/recording_paths.h"

#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "audio/devices.h"
#include "audio/recorder.h"
#include "core/text.h"
#include "recordings/paths.h"

namespace qxr::audio {

using recordings::default_recordings_dir;

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Not a plain relative path: absolute, a drive prefix ("C:", "C:\"), a
// network prefix ("\\server") or a leading separator.
bool has_root_or_prefix(std::string_view p) {
  if (p.empty()) return false;
  if (p.front() == '/' || p.front() == '\\') return true;
  // This is checked by hand because on POSIX std::filesystem does not count "C:" or "C:\x" as
  // absolute, so "C:rec.wav" would otherwise pass as relative.
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') return true;
  return std::filesystem::path(std::string(p)).is_absolute();
}

}  // namespace

Status refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return recorder_error(RecorderErrorKind::InvalidPath, std::string(path));
}

Status ensure_writable_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  std::string shown = text::path_text(folder);
  auto st = std::filesystem::status(folder, ec);
  // A status error such as a denied permission also leads to a creation attempt, and that attempt
  // then reports the failure as DirectoryCreationFailed.
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return recorder_error(
          RecorderErrorKind::DirectoryCreationFailed,
          fmt::format("Failed to create directory {}: {}", shown, text::os_error_text(ec.value())));
  }
  // An existing regular file at the path ends here as InvalidPath.
  if (!std::filesystem::is_directory(folder, ec))
    return recorder_error(RecorderErrorKind::InvalidPath,
                          fmt::format("Path is not a directory: {}", shown));
  auto probe = folder / ".write_test";
  {
    // errno is cleared so that a stream failure which sets no errno reports EIO instead of a stale
    // value.
    errno = 0;
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (out) out << "test";
    if (out) out.flush();
    if (!out) {
      int err = errno != 0 ? errno : EIO;
      return recorder_error(
          RecorderErrorKind::PathNotWritable,
          fmt::format("Directory is not writable: {} - {}", shown, text::os_error_text(err)));
    }
  }
  // A failed removal is not reported, and the probe then stays in the folder.
  std::filesystem::remove(probe, ec);
  return {};
}

std::string generate_recording_filename(std::string_view format) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &utc);
  // Only the extension is lower-cased: format "WAV" gives a name ending in ".wav".
  return "recording_" + std::string(stamp) + "." + lower(format);
}

Result<std::filesystem::path> default_recording_path(std::string_view format) {
  auto folder = default_recordings_dir();
  QXR_TRY_STATUS(ensure_writable_dir(folder));
  return folder / generate_recording_filename(format);
}

Result<std::filesystem::path> resolve_recording_path(std::string_view path) {
  // The ".." test matches anywhere, so "a..b.wav" is refused too. Because it runs before the NUL
  // check, a path with both faults gets the "Unsafe recording path" text.
  if (path.find("..") != std::string_view::npos || has_root_or_prefix(path))
    return Err(fmt::format("Unsafe recording path: {}", path));
  QXR_TRY_STATUS(refuse_nul_in_path(path));
  auto folder = default_recordings_dir();
  QXR_TRY_STATUS(ensure_writable_dir(folder));
  // Joined as given: an empty path gives the folder followed by a separator.
  std::filesystem::path target = folder / std::string(path);
  // For "sub/x.wav" the parent is folder/sub and is created here; for "x.wav" it is the recordings
  // folder, checked a second time.
  if (auto parent = target.parent_path(); !parent.empty()) {
    QXR_TRY_STATUS(ensure_writable_dir(parent));
  }
  return target;
}

}  // namespace qxr::audio
