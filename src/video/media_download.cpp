/*
 * Saves a media file from a URL to a place chosen in the save dialog. download_media checks the
 * URL, asks the dialog, emits a started event, and builds an HTTP client with the caller's
 * timeouts and the allow-list redirect policy; a test hook held under g_hook_lock may adjust those
 * options. The response body streams into a PartFile that is created only once a success status
 * arrives, and it is flushed and renamed over the chosen path only after the whole body has been
 * written. download_media_with_dialog reads the command's four arguments and runs download_media
 * with the default timeouts.
 */
#include "video/media_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "core/http.h"
#include "core/text.h"
#include "core/url.h"
#include "net/url_policy.h"
#include "platform/dialogs.h"
#include "video/file_io.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;

// Returns -1 for anything that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%20b" becomes "a b". A "%" without two hex digits after it, such as "%zz" or a trailing "%4",
// is kept as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The client's error with what caused it: "error sending request for url
// (...): connection refused ...".
std::string client_error_text(const Error& error) {
  // Joins each error in the chain with ": ", outermost first.
  std::string out;
  for (const auto& part : error.chain()) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

// Guards g_client_hook: it is set here and read in download_media while a download may be starting
// on another thread.
std::mutex g_hook_lock;
std::function<void(http::ClientOptions&)> g_client_hook;

void remove_quietly(const fs::path& p) {
  ::unlink(p.c_str());
}

// The temporary file being written, deleted unless it was moved into place.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  // On any early return from download_media, this closes the file and deletes a file that was
  // created but never renamed.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !kept_) remove_quietly(path_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Replaces any file (or link) of the name with a new empty one.
  std::optional<std::string> create() {
    // Unlinking first lets O_EXCL succeed. If something reappears at the name before open, O_EXCL
    // makes the open fail rather than follow it.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return text::os_error_text(errno);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return text::os_error_text(errno);
    created_ = true;
    return std::nullopt;
  }
  std::optional<std::string> write(std::string_view bytes) {
    return write_all(fd_, bytes.data(), bytes.size());
  }
  // Flushes the file to disk and closes it.
  std::optional<std::string> flush() {
    if (::fsync(fd_) != 0) return text::os_error_text(errno);
    // fd_ is cleared before close so the destructor never closes it a second time, even if close
    // fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return text::os_error_text(errno);
    return std::nullopt;
  }
  std::optional<std::string> rename_to(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return text::os_error_text(errno);
    // Set only after a successful rename, so the destructor then leaves the file in place.
    kept_ = true;
    return std::nullopt;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace

// For example, "Clip.MOV" gives "mov" and "video" gives "mp4".
std::string download_file_extension(std::string_view default_file_name) {
  fs::path name = fs::path(std::string(default_file_name)).filename();
  std::string extension = name.extension().string();
  if (!extension.empty()) extension.erase(0, 1);  // the dot
  if (extension.empty() || !text::is_valid_utf8(extension)) return "mp4";
  for (auto& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

std::string download_filter_name(std::string_view filter_name) {
  if (text::trim_unicode(filter_name).empty()) return "Media";
  return std::string(filter_name);
}

fs::path partial_download_path(const fs::path& chosen) {
  fs::path name = chosen.filename();
  // For example, "/home/u/a.mp4" gives "/home/u/a.mp4.part", and "/home/u/" gives "/home/u/.part".
  if (name.empty()) return chosen / ".part";
  return chosen.parent_path() / (name.string() + ".part");
}

std::optional<fs::path> local_path_of_file_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme() != "file") return std::nullopt;
  // Only a URL with no host or "localhost" names a local file.
  if (!parsed->host().empty() && parsed->host() != "localhost") return std::nullopt;
  std::string path = percent_decoded(parsed->path());
  // Rejects a relative result and one holding a NUL that decoding produced from "%00".
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return std::nullopt;
  return fs::path(path);
}

Result<bool> download_media(const AppHandle& app, const DownloadRequest& r,
                            const DownloadTimeouts& timeouts) {
  QXR_TRY_STATUS(net::check_media_url(r.url));

  platform::FileDialogOptions options;
  options.suggested_name = r.default_file_name;
  options.filters.push_back(
      {download_filter_name(r.filter_name), {download_file_extension(r.default_file_name)}});
  platform::FileAnswer answer = platform::dialogs().save_file(options);
  // Cancelling is a normal outcome and returns false, not an error.
  if (answer.end == platform::DialogEnd::Cancelled) return false;
  if (answer.end != platform::DialogEnd::Chosen || answer.files.empty())
    return Err("Save dialog closed unexpectedly");
  fs::path chosen;
  if (answer.files.front().is_url) {
    auto local = local_path_of_file_url(answer.files.front().value);
    if (!local) return Err("Invalid file path selected");
    chosen = *local;
  } else {
    chosen = answer.files.front().value;
  }

  (void)app.emit("media-download-started", Json(r.request_id));

  http::ClientOptions client_options;
  client_options.timeouts.connect = timeouts.connect;
  client_options.timeouts.read = timeouts.read;
  // Redirects are followed only as the allow-list policy permits.
  client_options.redirects = net::allowlist_redirect_policy;
  {
    std::lock_guard lock(g_hook_lock);
    // The hook runs under the lock, so it sees options that set_download_client_hook cannot change
    // during the call.
    if (g_client_hook) g_client_hook(client_options);
  }
  auto client = http::Client::create(std::move(client_options));
  if (!client) return Err("Failed to build HTTP client: " + client_error_text(client.error()));

  // No file exists until on_head accepts a success status, so a failed status leaves nothing at
  // the chosen path.
  PartFile part(partial_download_path(chosen));
  std::optional<int> status;
  std::optional<std::string> file_failure;
  auto on_head = [&](const http::Response& head) -> Status {
    // The status is recorded before it is checked, so the error cases after send_streaming can
    // tell an HTTP failure from a request that never got an answer.
    status = head.status;
    if (!head.is_success()) return Err("status");
    if (auto e = part.create()) {
      file_failure = "Failed to create file: " + *e;
      return Err(*file_failure);
    }
    return {};
  };
  auto on_chunk = [&](std::string_view bytes) -> Status {
    if (auto e = part.write(bytes)) {
      file_failure = "Failed to write file: " + *e;
      return Err(*file_failure);
    }
    return {};
  };
  http::Request request;
  request.url = r.url;
  auto sent = client->send_streaming(request, on_head, on_chunk);
  // Checked first because, when a callback fails, the client's error would describe only that
  // callback's refusal. A missing status then means no response head arrived; a non-2xx status
  // names the HTTP failure; only then is a body read error reported.
  if (file_failure) return Err(*file_failure);
  if (!status) return Err("Download request failed: " + client_error_text(sent.error()));
  if (*status < 200 || *status > 299)
    return Err("Download failed: HTTP " + http::status_text(*status));
  if (!sent) return Err("Failed to read downloaded data: " + client_error_text(sent.error()));
  // The data reaches the disk before the rename, so the chosen name never holds a partly written
  // file.
  if (auto e = part.flush()) return Err("Failed to flush file: " + *e);
  if (auto e = part.rename_to(chosen)) return Err("Failed to finalize download: " + *e);
  return true;
}

void set_download_client_hook(std::function<void(http::ClientOptions&)> hook) {
  std::lock_guard lock(g_hook_lock);
  g_client_hook = std::move(hook);
}

// Each of the four arguments is required; a missing one returns its error before any dialog opens.
Result<Json> download_media_with_dialog(Call& call) {
  Args args(call);
  DownloadRequest r;
  QXR_TRY(r.url, args.req<std::string>("url"));
  QXR_TRY(r.default_file_name, args.req<std::string>("defaultFileName"));
  QXR_TRY(r.filter_name, args.req<std::string>("filterName"));
  QXR_TRY(r.request_id, args.req<std::string>("requestId"));
  QXR_TRY(bool saved, download_media(call.app, r));
  return Json(saved);
}

}  // namespace qxr::video
