// Storage upload: a signed upload link from the back end's storage service,
// then one PUT of the local file to that link, streamed from disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/auth_state.h"
#include "core/http.h"
#include "core/result.h"
#include "services/file_body.h"

namespace qxr::services {

// The log target of the storage upload's debug lines.
inline constexpr std::string_view kUploadLogTarget = "app_lib::services::upload";

// Why an upload failed, and whether repeating it unchanged cannot succeed.
struct UploadFailure {
  std::string message;
  bool terminal = false;
};

// A value, or the UploadFailure of a storage or summary upload.
template <class T>
class UploadResult {
 public:
  UploadResult(T value) : v_(std::move(value)) {}                  // NOLINT: implicit on purpose
  UploadResult(UploadFailure failure) : v_(std::move(failure)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  const UploadFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, UploadFailure> v_;
};

// The signed link and the stored name of a successful link request.
struct UploadLinkData {
  std::string link;
  std::string file_name;
};
// Reads a link reply ({"data": {"link", "fileName"}}) strictly.
Result<UploadLinkData> parse_upload_link_response(std::string_view body);

// The link request of one send: POST {"fileName": remote_name} to `url` with
// the bearer token, a 60-second limit, on a fresh upload client.
Result<http::Response> request_upload_link(const std::string& url, const std::string& access_token,
                                           const std::string& remote_name);

// `text` with every form of `link`'s query removed, and the value of each
// of its parameters (in whatever order a reply lists them) scrubbed, so
// that a signed link (a credential while it is valid) never shows in a
// message.
std::string without_link_query(std::string text, std::string_view link);

// The secrets that a failure text quoting a reply must not show: the
// session's access and refresh tokens, now and as `before` held them (a
// refresh may have replaced them meanwhile).
std::vector<std::string> session_secrets(auth::SharedAuthState& session,
                                         const std::vector<std::string>& before = {});

// What a successful upload stored: the name the storage service gave it,
// and the file that was read for it.
struct StoredUpload {
  std::string file_name;
  FileIdentity file;
};

// Uploads `file` through a link from the storage service at
// `storage_base_url`, under `remote_name` (blank: the file's own name).
// A 2xx answer counts only when the whole body went out and the size and
// checksums the store names for the object match what was read.
UploadResult<StoredUpload> upload_file_to_storage(auth::SharedAuthState& session,
                                                  const std::filesystem::path& file,
                                                  std::string_view storage_base_url,
                                                  const std::optional<std::string>& remote_name);

// upload_file_to_storage, answering the stored file name.
UploadResult<std::string> upload_to_storage(auth::SharedAuthState& session,
                                            const std::filesystem::path& file,
                                            std::string_view storage_base_url,
                                            const std::optional<std::string>& remote_name);

}  // namespace qxr::services
