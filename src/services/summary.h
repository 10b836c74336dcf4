// The summary service client: the recording goes up as the one part of a
// multipart POST (streamed from disk) with the user's bearer token; the
// service answers whether it converts it and a tracking key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth_state.h"
#include "core/http.h"
#include "core/json.h"
#include "services/upload.h"

namespace qxr::services {

// The log target of the summary client's debug lines.
inline constexpr std::string_view kSummaryLogTarget = "app_lib::services::summary";

// The summary service's answer.
struct StatusConvert {
  bool is_converting = false;
  std::string tracking_key;
};

// The MIME type and the kind (for the log) of an upload file name.
struct SummaryMime {
  const char* mime;
  const char* kind;
};
SummaryMime summary_mime(std::string_view upload_file_name);

// 1,800 seconds plus one per 65,536 bytes, the added part at most 12,600.
std::uint64_t summary_time_limit_secs(std::uint64_t file_size);

// The status text of a refused upload ("Request failed." for any status the
// table does not name).
std::string_view summary_status_text(int status);

// The message of a failed processing: `message` unchanged, or "An error
// occurred while processing your recording" when there is none.
std::string processing_error_message(const std::optional<std::string>& message);

// {"statusConvert": {"isConverting", "trackingKey"}}: the `data` of
// "summarize-status".
Json summary_event_data(const StatusConvert& status);

// The form with the one part "file": the file streamed from disk with the
// size it has now (a change of size fails the request), under `file_name`,
// with `mime`. Fails with the system error text when it cannot be opened.
Result<http::Multipart> build_summary_form(const std::filesystem::path& file,
                                           const std::string& file_name, const std::string& mime);

// One send of the summary POST to `url` with the bearer token.
Result<http::Response> send_summary_request(const std::string& url, const std::string& access_token,
                                            const std::filesystem::path& file,
                                            const std::string& file_name, const std::string& mime,
                                            std::uint64_t time_limit_secs);

// Posts `file` to the summary service at `summary_base_url`.
UploadResult<StatusConvert> upload_to_summarize_api(auth::SharedAuthState& session,
                                                    const std::filesystem::path& file,
                                                    std::string_view summary_base_url);

// Splits "API_CODE:{code}:{message}" into the code and the trimmed message;
// any other text gives no code and the whole text.
std::pair<std::optional<std::string>, std::string> parse_api_code(std::string_view text);

}  // namespace qxr::services
