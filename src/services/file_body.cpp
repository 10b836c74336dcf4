/*
 * Turns a local file into a streamed HTTP body that reads the file in pieces during sending. With
 * a BodyRead, it also records the file's identity, the byte count and a running CRC32C of what was
 * handed out. The descriptor lives in an OpenedFile shared by the read callback and the BodyRead,
 * so it stays open until both are gone. md5_of_sent then rereads the sent bytes through it to
 * produce the MD5 and confirms by CRC32C that they are unchanged.
 */
#include "services/file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/text.h"

namespace qxr::services {
// The open file of one body and how far it has been read.
struct OpenedFile {
  int fd = -1;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};

Result<http::StreamBody> open_file_body(const std::filesystem::path& file, std::string content_type,
                                        std::shared_ptr<BodyRead> read) {
  auto open = std::make_shared<OpenedFile>();
  open->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (open->fd < 0) return Err(text::os_error_text(errno));
  struct stat meta {};
  if (::fstat(open->fd, &meta) != 0) return Err(text::os_error_text(errno));
  // Opening a folder read-only succeeds, so a folder is refused here, after fstat.
  if (S_ISDIR(meta.st_mode)) return Err(text::os_error_text(EISDIR));
  open->length = static_cast<std::uint64_t>(meta.st_size);
  if (read) {
    read->file = identity_from(meta);
    read->bytes = 0;
    read->opened = open;
  }

  http::StreamBody body;
  body.length = open->length;
  body.content_type = std::move(content_type);
  body.read = [open, read](char* buffer, std::size_t size) -> Result<std::size_t> {
    std::uint64_t left = open->length - open->offset;
    // Once the length taken at open time has gone out, the body ends, even if the file has grown
    // since. Growth is caught below, when the last byte is read.
    if (left == 0) return std::size_t{0};
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
    for (;;) {
      ssize_t n = ::read(open->fd, buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err("cannot read the local file: " + text::os_error_text(errno));
      // End of file before the declared length means the file shrank: for example, it was opened
      // at 1000 bytes and yields nothing after 600.
      if (n == 0) {
        return Err("the local file ended after " + std::to_string(open->offset) + " of " +
                   std::to_string(open->length) + " bytes");
      }
      open->offset += static_cast<std::uint64_t>(n);
      if (read) {
        read->digest.update(buffer, static_cast<std::size_t>(n));
        read->bytes += static_cast<std::uint64_t>(n);
      }
      // The last declared byte: a file that has grown meanwhile would go up
      // cut short, its end lost.
      if (open->offset == open->length) {
        struct stat now {};
        // If fstat itself fails, this check is skipped rather than failing the read.
        if (::fstat(open->fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) != open->length)
          return Err("the local file changed size while it was sent (" +
                     std::to_string(open->length) + " bytes when opened, " +
                     std::to_string(now.st_size) + " now)");
      }
      return static_cast<std::size_t>(n);
    }
  };
  return body;
}

Result<std::string> md5_of_sent(const BodyRead& read) {
  if (!read.opened) return Err("the local file is not open");
  // pread at explicit offsets from 0 leaves the sending position untouched and reads the same open
  // file even if its path now names another. It reads in 1 MiB pieces: for example, 2.5 MiB sent
  // gives reads of 1, 1 and 0.5 MiB.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  Md5 md5;
  ContentDigest again;
  std::uint64_t at = 0;
  while (at < read.bytes) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, read.bytes - at));
    ssize_t n = ::pread(read.opened->fd, buffer.get(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err("cannot read the local file again: " + text::os_error_text(errno));
    if (n == 0) return Err("the local file changed after it was sent (it is shorter now)");
    md5.update(buffer.get(), static_cast<std::size_t>(n));
    again.update(buffer.get(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  if (again.crc32c() != read.digest.crc32c())
    return Err("the local file changed after it was sent");
  return md5.base64();
}

std::string service_endpoint(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

std::optional<std::string> upload_file_name(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace qxr::services
