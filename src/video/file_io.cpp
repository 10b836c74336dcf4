#include "video/file_io.h"

#include <unistd.h>

#include <cerrno>

#include "core/text.h"

namespace qxr::video {

std::optional<std::string> write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return text::os_error_text(errno);
    if (n == 0) return std::string("failed to write whole buffer");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace qxr::video
