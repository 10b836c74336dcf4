/*
 * Sends a recording to the summarize service as a one-part multipart POST and turns the reply into
 * a StatusConvert or an UploadFailure. summarize_once checks the URL, the session tokens and the
 * file, and it sizes the file by opening it once. It then sends through auth::send_authorized with
 * send_summary_request, whose form streams the file from disk afresh for each send. read_success
 * reads 2xx replies and read_refusal reads the others; reply values pass through a ReplyQuoter,
 * and upload_to_summarize_api scrubs a failure's text once more. parse_api_code splits
 * "API_CODE:code:message" failures back apart.
 */
#include "services/summary.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "auth/auth_client.h"
#include "core/text.h"
#include "net/upload_http.h"
#include "net/url_policy.h"
#include "services/file_body.h"
#include "telemetry/log.h"
#include "telemetry/scrub.h"

namespace qxr::services {

using net::build_default_client;
using net::build_upload_client;
using net::check_api_url;
using net::incomplete_body_text;
using net::is_terminal_status;

namespace {

namespace fs = std::filesystem;
using log::Level;

// The time limit is 1800 s plus one second per 65536 bytes, with the added part capped at 12600 s.
// The cap is reached at 825,753,600 bytes, so the limit is at most 14400 s.
constexpr std::uint64_t kBaseLimitSecs = 1800;
constexpr std::uint64_t kMaxAddedSecs = 12600;
constexpr std::uint64_t kBytesPerAddedSec = 65536;
// Files of 1 to 11 bytes are refused as too small, while zero bytes gets its own message.
constexpr std::uint64_t kMinValidBytes = 12;

UploadFailure fail(std::string message, bool terminal = false) {
  return UploadFailure{std::move(message), terminal};
}

void debug(const std::string& message) {
  QXR_LOG(Level::Debug, kSummaryLogTarget, message);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct ProcessingError {
  std::optional<std::string> message;
  std::optional<bool> failed;
};
// Reads data.statusConvert.message and data.statusConvert.failed, both optional. A body that lacks
// this nesting fails to parse.
Result<ProcessingError> parse_error_response(std::string_view body) {
  return json::parse_object(body, "struct ErrorResponse", [](const json::ObjectReader& r) {
    return r.nested("data", "struct ErrorData", [](const json::ObjectReader& d) {
      return d.nested(
          "statusConvert", "struct ErrorStatusConvert", [](const json::ObjectReader& s) {
            return ProcessingError{s.opt<std::string>("message"), s.opt<bool>("failed")};
          });
    });
  });
}

// Both isConverting and trackingKey are required. If either is missing the parse fails, and
// read_success turns that into a failure.
Result<StatusConvert> parse_summary_response(std::string_view body) {
  return json::parse_object(body, "struct SummaryResponse", [](const json::ObjectReader& r) {
    return r.nested("data", "struct SummaryData", [](const json::ObjectReader& d) {
      return d.nested("statusConvert", "struct StatusConvert", [](const json::ObjectReader& s) {
        StatusConvert status;
        status.is_converting = s.req<bool>("isConverting");
        status.tracking_key = s.req<std::string>("trackingKey");
        return status;
      });
    });
  });
}

struct ApiErrorEnvelope {
  std::optional<std::string> error;
  std::optional<std::string> code;
};
ApiErrorEnvelope parse_api_error(std::string_view body) {
  auto parsed =
      json::parse_object(body, "struct ApiErrorEnvelope", [](const json::ObjectReader& r) {
        return ApiErrorEnvelope{r.opt<std::string>("error"), r.opt<std::string>("code")};
      });
  // A body that is not such an object yields an empty envelope, which read_refusal treats as
  // having no code.
  return parsed ? std::move(parsed).value() : ApiErrorEnvelope{};
}

// The answer of a 2xx reply.
UploadResult<StatusConvert> read_success(const std::string& body, const ReplyQuoter& quote) {
  // The processing-error shape is checked first, so failed=true wins even when the body also
  // carries a valid statusConvert. Its message is quoted before any use.
  auto processing = parse_error_response(body);
  if (processing && processing->message) processing->message = quote.quote(*processing->message);
  if (processing && processing->failed.value_or(false)) {
    debug("summarize api returned a processing error");
    return fail("API_ERROR:" + processing_error_message(processing->message));
  }
  auto status = parse_summary_response(body);
  if (status) {
    debug("summarize upload completed successfully");
    debug(fmt::format("summarize response: is_converting={}", status->is_converting));
    return std::move(status).value();
  }
  // The reader's text may quote the reply: the log line as well as the
  // failure shows it scrubbed.
  const std::string reason = quote.complaint(status.error().message());
  debug("failed to parse summarize api response as JSON: " + reason);
  debug(fmt::format("summarize api response body was unparseable ({} bytes)", body.size()));
  // If the reply did not parse as a status but did carry a message, that message becomes the
  // API_ERROR text, whatever failed said.
  if (processing && processing->message) return fail("API_ERROR:" + *processing->message);
  return fail(
      fmt::format("Failed to decode summarize API response ({} bytes): {}", body.size(), reason));
}

// The failure of a reply outside 2xx.
UploadFailure read_refusal(int status, const std::string& body, const ReplyQuoter& quote) {
  const std::string status_text(summary_status_text(status));
  ApiErrorEnvelope envelope = parse_api_error(body);
  std::string_view code = envelope.code ? text::trim_unicode(*envelope.code) : std::string_view();
  // A code that is empty after trim_unicode counts as none and gives the generic failure, which is
  // not terminal. With a code, the text is "API_CODE:<code>:<message>", where the message falls
  // back to the status text, and terminal follows is_terminal_status.
  if (!code.empty()) {
    std::string_view error =
        envelope.error ? text::trim_unicode(*envelope.error) : std::string_view();
    std::string message = error.empty() ? status_text : quote.quote(error);
    return fail("API_CODE:" + quote.quote(code) + ":" + message,
                is_terminal_status(static_cast<std::uint16_t>(status)));
  }
  return fail("Summarize API upload failed: " + status_text);
}

}  // namespace

SummaryMime summary_mime(std::string_view upload_file_name) {
  const std::string name = lower_ascii(upload_file_name);
  auto ends = [&](std::string_view suffix) { return name.ends_with(suffix); };
  // Suffixes are matched after ASCII lower-casing, so "Clip.WEBM" gives video/webm. A name with
  // none of these suffixes is sent as video/mp4.
  if (ends(".webm")) return {"video/webm", "ambiguous(webm)"};
  if (ends(".wav")) return {"audio/wav", "audio"};
  if (ends(".m4a") || ends(".aac") || ends(".mp3") || ends(".opus")) return {"audio/mp4", "audio"};
  return {"video/mp4", "video"};
}

std::uint64_t summary_time_limit_secs(std::uint64_t file_size) {
  // For example, 100 MiB is 104,857,600 bytes; divided by 65536 that gives 1600 added seconds, so
  // the limit is 3400 s.
  return kBaseLimitSecs + std::min(kMaxAddedSecs, file_size / kBytesPerAddedSec);
}

std::string_view summary_status_text(int status) {
  switch (status) {
    case 400:
      return "Bad request. Please verify the file and parameters.";
    case 403:
      return "Forbidden. Your account does not have access to this feature.";
    case 404:
      return "Endpoint not found. Please check the API URL configuration.";
    case 413:
      return "File too large. Please try a smaller file.";
    case 415:
      return "Unsupported media type. Please upload a supported audio/video format.";
    case 429:
      return "Too many requests. Please wait a moment and try again.";
    case 500:
      return "Server error. Please try again later.";
    default:
      return "Request failed.";
  }
}

std::string processing_error_message(const std::optional<std::string>& message) {
  return message ? *message : "An error occurred while processing your recording";
}

Json summary_event_data(const StatusConvert& status) {
  Json inner = Json::object();
  inner["isConverting"] = status.is_converting;
  inner["trackingKey"] = status.tracking_key;
  Json data = Json::object();
  data["statusConvert"] = std::move(inner);
  return data;
}

Result<http::Multipart> build_summary_form(const fs::path& file, const std::string& file_name,
                                           const std::string& mime) {
  // Read as it is sent, with the size it had when opened: a file that
  // shrinks or grows meanwhile fails the request instead of sending a form
  // whose part disagrees with its length.
  QXR_TRY(http::StreamBody content, open_file_body(file, mime));
  // The form has one part, named "file". Its data is the streamed body, so the file is read only
  // while the request is sent.
  http::Multipart form;
  form.parts.push_back(http::MultipartPart{
      .name = "file", .filename = file_name, .content_type = mime, .data = std::move(content)});
  return form;
}

Result<http::Response> send_summary_request(const std::string& url, const std::string& access_token,
                                            const fs::path& file, const std::string& file_name,
                                            const std::string& mime,
                                            std::uint64_t time_limit_secs) {
  // The upload client is preferred. Only when it cannot be built is the default client tried, and
  // then the default client's error is the one returned.
  auto client = build_upload_client();
  if (!client) client = build_default_client();
  if (!client) return std::move(client).error();
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + access_token}};
  // Each send streams the file afresh from disk.
  auto form = build_summary_form(file, file_name, mime);
  // The open failure is nested under a send-style error that names the URL.
  if (!form) {
    return Error("error sending request body for url (" + url + ")",
                 Error("cannot read the local file: " + form.error().message()));
  }
  request.body = std::move(form).value();
  // The whole request, body streaming included, must finish within the limit derived from the file
  // size.
  request.timeouts.total = std::chrono::seconds(time_limit_secs);
  return client->send(request);
}

namespace {

// One attempt; `quote` learns the session's tokens as they change.
UploadResult<StatusConvert> summarize_once(auth::SharedAuthState& session, const fs::path& file,
                                           std::string_view summary_base_url, ReplyQuoter& quote) {
  if (auto checked = check_api_url(summary_base_url); !checked)
    return fail("Refusing upload to untrusted summarize API URL: " + checked.error().message());
  auto tokens = auth::read_session_tokens(session);
  if (!tokens) return fail(tokens.error().message());
  struct stat meta {};
  // A missing file is marked terminal, whereas the URL and token failures above are not.
  if (::stat(file.c_str(), &meta) != 0)
    return fail("File does not exist: " + text::path_text(file), true);
  debug("uploading file to summarize api");

  // A final component that is absent or not valid UTF-8 is sent as "recording.wav", and the MIME
  // type then follows that fallback name.
  const std::string file_name = upload_file_name(file).value_or("recording.wav");
  const std::string url = service_endpoint(summary_base_url, "/summary");
  debug("uploading to summarize endpoint");

  // Opened here to learn that it is readable and its size; the request
  // streams it from disk.
  auto opened = open_file_body(file, "");
  if (!opened) return fail("Failed to read file for upload: " + opened.error().message());
  const std::uint64_t size = *opened->length;
  // Replacing the result drops this body's OpenedFile, which closes the descriptor before the
  // request opens the file again.
  opened = Err("closed");  // the request opens the file itself
  if (size == 0) return fail("File is empty: " + text::path_text(file), true);
  debug(fmt::format("read {} bytes from local recording", size));
  if (size < kMinValidBytes)
    return fail(fmt::format("File too small to be valid: {} bytes", size), true);

  const SummaryMime mime = summary_mime(file_name);
  debug(fmt::format("uploading recording: mime={}, kind={}", mime.mime, mime.kind));
  debug(fmt::format("sending POST to summarize api: {} bytes, mime={}", size, mime.mime));
  const std::uint64_t limit = summary_time_limit_secs(size);

  // The request is built from the token that send_authorized passes in, not from the tokens read
  // above.
  auto response =
      auth::send_authorized(session, tokens->access_token, [&](const std::string& token) {
        return send_summary_request(url, token, file, file_name, mime.mime, limit);
      });
  // The session's tokens may have changed during sending, so the quoter learns them before any
  // reply text is quoted.
  quote.add_session_tokens();
  if (!response)
    return fail("Failed to upload file to summarize API: " + response.error().message());
  debug("summarize api response status: " + response->status_text());
  const std::string body = text::lossy_utf8(response->body);
  // A 3xx reply is a failure whose text quotes the reply through the quoter.
  if (response->status >= 300 && response->status < 400) {
    return fail(fmt::format("Summarize API upload failed ({}): {}", response->status_text(),
                            quote.refused(*response)));
  }
  if (response->is_success()) {
    // A 2xx reply whose body arrived incomplete fails before it is parsed.
    if (auto incomplete = incomplete_body_text(*response)) {
      return fail(fmt::format("Summarize API upload failed ({}): {}", response->status_text(),
                              *incomplete));
    }
    return read_success(body, quote);
  }
  return read_refusal(response->status, body, quote);
}

}  // namespace

UploadResult<StatusConvert> upload_to_summarize_api(auth::SharedAuthState& session,
                                                    const fs::path& file,
                                                    std::string_view summary_base_url) {
  ReplyQuoter quote(session);
  auto result = summarize_once(session, file, summary_base_url, quote);
  // A success is returned untouched; only a failure's text gets the final scrub.
  if (result) return result;
  // A server or proxy may echo the request in its answer; the replies were
  // scrubbed before they were cut, the whole text is scrubbed once more.
  quote.add_session_tokens();
  return UploadFailure{quote.scrub(result.failure().message), result.failure().terminal};
}

std::pair<std::optional<std::string>, std::string> parse_api_code(std::string_view text) {
  constexpr std::string_view kPrefix = "API_CODE:";
  // For example, "API_CODE:quota:Try later" gives {"quota", "Try later"}. An empty code, an empty
  // message or a missing second colon returns the whole text with no code.
  if (text.size() > 8 && text.starts_with(kPrefix)) {
    std::string_view rest = text.substr(kPrefix.size());
    auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
      std::string_view code = rest.substr(0, colon);
      std::string_view message = text::trim_unicode(rest.substr(colon + 1));
      if (!code.empty() && !message.empty()) return {std::string(code), std::string(message)};
    }
  }
  return {std::nullopt, std::string(text)};
}

}  // namespace qxr::services
