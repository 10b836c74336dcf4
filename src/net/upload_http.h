// HTTP settings shared by the upload clients, and the rules that decide
// whether an upload failure is worth repeating.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/result.h"

namespace qxr::net {

// Connect timeout (TLS included) of every upload client.
inline constexpr std::chrono::seconds kUploadConnectTimeout{30};

// Redirects an upload client follows at most; a redirect from https to http
// is refused.
inline constexpr std::size_t kMaxUploadRedirects = 10;

// The most bytes of a reply body that an upload client reads (the services'
// JSON answers need a few kB); the transfer stops past it.
inline constexpr std::size_t kMaxReplyBodyBytes = 1 << 20;
// The most characters of a reply body, or of a text taken from one, that a
// failure text, log line or event quotes.
inline constexpr std::size_t kQuotedReplyChars = 500;

// Deadline of an upload to a signed link: the default, and its bounds.
inline constexpr std::uint64_t kDefaultSignedUploadSecs = 1800;
inline constexpr std::uint64_t kMinSignedUploadSecs = 60;
inline constexpr std::uint64_t kMaxSignedUploadSecs = 14400;

// The causes of `error`, nearest first, joined with " <- "; the error's own
// text is left out. "no further cause" when it has none.
std::string error_chain_text(const Error& error);

// A fresh client with a 30-second connect timeout, the upload redirect rule,
// reply bodies read up to kMaxReplyBodyBytes and otherwise the HTTP client's
// defaults. Fails with "Failed to build the upload HTTP client:
// {}".
Result<http::Client> build_upload_client();

// A client with the HTTP client's defaults (no connect timeout) and the
// upload redirect rule, for
// the callers that fall back to it when build_upload_client fails.
Result<http::Client> build_default_client();

// Seam for tests: adjusts the options of every client built above (to trust
// a test authority); null removes it. The program never sets it.
void set_upload_client_hook(std::function<void(http::ClientOptions&)> hook);

// The time limit of the whole upload to `signed_link`, from its
// "X-Goog-Expires" parameter, clamped to [60, 14400]; 1800 when the
// parameter is missing or not a plain unsigned decimal number.
std::uint64_t signed_upload_deadline_secs(std::string_view signed_link);

// Whether a refused upload's body says that the signed link expired
// ("expired" in any ASCII capitalisation).
bool is_expired_link_error(std::string_view body);

// `text` (a reply body, or a text read from one) cut to what a failure text
// may quote: invalid UTF-8 replaced, at most kQuotedReplyChars characters,
// cut on a character boundary. A text that may hold a secret is scrubbed
// whole before it comes here (services::ReplyQuoter): a secret across the
// cut would otherwise keep its first part.
std::string quoted_reply_text(std::string_view text);

// A 2xx reply counts only when the whole request body went out: when the
// bytes sent differ from the declared length, the failure text "the server
// answered before the whole file was sent ({} of {} bytes)"; none otherwise.
std::optional<std::string> incomplete_body_text(const http::Response& response);

// Whether an upload refused with `status` cannot succeed when repeated
// unchanged: every 4xx except 408, 425 and 429.
bool is_terminal_status(std::uint16_t status);

}  // namespace qxr::net
