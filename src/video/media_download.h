// Saving a media file from an allow-listed host to a place the user picks
// in the save dialog: the body streams into "<chosen>.part", which a rename
// moves into place once it is complete.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "dispatch/dispatch.h"

namespace qxr::video {

// The filter's one extension: that of the name's last component, ASCII
// letters lower-cased; "mp4" when it has none, an empty one or one that is
// not valid UTF-8.
std::string download_file_extension(std::string_view default_file_name);
// The filter's label: the name when it holds anything but white space, else "Media".
std::string download_filter_name(std::string_view filter_name);
// "<chosen>.part" beside the chosen file; ".part" when the path names no file.
std::filesystem::path partial_download_path(const std::filesystem::path& chosen);

// The local path of a "file:" URL as a dialog may report it, or none.
std::optional<std::filesystem::path> local_path_of_file_url(std::string_view url);

struct DownloadRequest {
  std::string url;
  std::string default_file_name;
  std::string filter_name;
  std::string request_id;
};

// The download client's limits: connecting (TLS included), and each wait
// for data from the server, which starts again after every read.
struct DownloadTimeouts {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds read = std::chrono::seconds(60);
};

// The whole download: true when saved, false when the dialog was cancelled.
Result<bool> download_media(const AppHandle& app, const DownloadRequest& request,
                            const DownloadTimeouts& timeouts = {});

// Seam for tests: adjusts the options of every download client (to trust a
// test authority); null removes it. The program never sets it.
void set_download_client_hook(std::function<void(http::ClientOptions&)> hook);

// The command download_media_with_dialog.
Result<Json> download_media_with_dialog(Call& call);

}  // namespace qxr::video
