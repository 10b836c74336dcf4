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
#include "telemetry/scrub.h"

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

// What the failure texts and log lines of one upload attempt may show of the
// replies it reads: a reply (or a text read from one) is scrubbed whole of
// every secret the attempt knows, in every form it may be echoed in, and only
// then cut to its quoted length, so that no part of a secret survives the
// cut. The secrets: the session's tokens when the attempt began and
// whenever add_session_tokens is called (a refresh may replace them), and
// the signed link's query once add_link names it.
class ReplyQuoter {
 public:
  explicit ReplyQuoter(auth::SharedAuthState& session);

  void add_session_tokens();
  void add_link(std::string_view link);

  // `text` without any secret known, whatever its length.
  std::string scrub(std::string text) const;
  // A reply's text as a failure text quotes it: scrubbed, then at most
  // net::kQuotedReplyChars characters of valid UTF-8.
  std::string quote(std::string_view reply) const;
  // A refused reply for a failure text: its quoted body, or "redirect not
  // followed" for a redirect (an upload client answers with the redirects
  // that would change the upload).
  std::string refused(const http::Response& reply) const;
  // The JSON reader's complaint about a reply, quoted. A syntax error's
  // "last read" part goes: it is the reply cut where the reader stopped,
  // which may be inside a secret.
  std::string complaint(std::string reader_message) const;

 private:
  auth::SharedAuthState& session_;
  report::SecretScrubber scrubber_;
  std::vector<std::string> links_;
};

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
