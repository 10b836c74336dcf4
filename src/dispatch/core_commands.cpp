// probe_report and is_msix_packaged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/text.h"
#include "dispatch/core_commands.h"
#include "platform/known_folders.h"
#include "platform/package.h"

namespace qxr {
namespace {

// Replaces the file's whole content with `bytes`. The temporary folder may be
// shared with other users: a symbolic link is not followed and a file that
// belongs to someone else is refused. O_NONBLOCK keeps a named pipe planted
// there from holding the call up (it is refused as not a regular file).
Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Err(text::os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err(text::os_error_text(e));
  }
  if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(text::os_error_text(EPERM));
  }
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return Err(text::os_error_text(e));
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err(text::os_error_text(e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Err(text::os_error_text(errno));
  return {};
}

Result<Json> probe_report(Call& call) {
  QXR_TRY(auto report, Args(call).req<std::string>("report"));
  // One write, so that a log line from another thread cannot split it.
  std::string line = "PROBE_RESULT_JSON: " + report + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  auto path = platform::known_folders().temp() / "qxr-recording-format-probe.json";
  auto written = write_private_file(path, report);
  if (!written)
    return Err(fmt::format("failed to write probe report to {}: {}", text::path_text(path),
                           written.error().message()));
  return Json(text::path_text(path));
}

}  // namespace

void register_core_commands(Dispatcher& dispatcher) {
  dispatcher.handle("probe_report", probe_report);
  dispatcher.handle("is_msix_packaged",
                    [](Call&) -> Result<Json> { return Json(platform::is_packaged()); });
}

}  // namespace qxr
