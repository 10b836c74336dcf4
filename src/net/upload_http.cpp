#include "net/upload_http.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"

namespace qxr::net {
namespace {

std::mutex g_hook_lock;
std::function<void(http::ClientOptions&)> g_hook;

Result<http::Client> create_client(http::ClientOptions options) {
  // At most kMaxUploadRedirects hops, never from https down to http (which
  // would send the bearer token and the recording in the clear). The
  // client's own loop drops the credentials on a hop to another origin.
  options.redirects = http::limited_https_redirects(kMaxUploadRedirects);
  // An upload is the same request or nothing: a redirect that turns it into
  // a GET, or would have to send the file a second time, is the answer.
  options.keep_request_on_redirect = true;
  options.max_body_bytes = kMaxReplyBodyBytes;
  {
    std::lock_guard lock(g_hook_lock);
    if (g_hook) g_hook(options);
  }
  return http::Client::create(std::move(options));
}

constexpr std::string_view kExpiresKey = "X-Goog-Expires=";

// An unsigned 64-bit decimal number: an optional '+', then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string error_chain_text(const Error& error) {
  std::string out;
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    if (!out.empty()) out += " <- ";
    out += cause->message();
  }
  return out.empty() ? "no further cause" : out;
}

Result<http::Client> build_upload_client() {
  http::ClientOptions options;
  options.timeouts.connect = kUploadConnectTimeout;
  auto client = create_client(std::move(options));
  if (!client) return Err("Failed to build the upload HTTP client: " + client.error().message());
  return client;
}

Result<http::Client> build_default_client() {
  return create_client(http::ClientOptions{});
}

void set_upload_client_hook(std::function<void(http::ClientOptions&)> hook) {
  std::lock_guard lock(g_hook_lock);
  g_hook = std::move(hook);
}

std::uint64_t signed_upload_deadline_secs(std::string_view signed_link) {
  std::size_t start = 0;
  while (start <= signed_link.size()) {
    std::size_t end = signed_link.find_first_of("?&", start);
    if (end == std::string_view::npos) end = signed_link.size();
    std::string_view piece = signed_link.substr(start, end - start);
    if (piece.substr(0, kExpiresKey.size()) == kExpiresKey) {
      auto value = parse_u64(piece.substr(kExpiresKey.size()));
      if (!value) return kDefaultSignedUploadSecs;
      return std::clamp(*value, kMinSignedUploadSecs, kMaxSignedUploadSecs);
    }
    start = end + 1;
  }
  return kDefaultSignedUploadSecs;
}

bool is_expired_link_error(std::string_view body) {
  std::string lower(body);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("expired") != std::string::npos;
}

std::string quoted_reply_text(std::string_view text) {
  // A character takes at most four bytes: a longer text is cut first.
  std::string valid = text::lossy_utf8(text.substr(0, 4 * kQuotedReplyChars));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xc0) == 0x80) continue;  // inside a character
    if (chars++ == kQuotedReplyChars) {
      valid.resize(i);
      break;
    }
  }
  return valid;
}

std::optional<std::string> incomplete_body_text(const http::Response& response) {
  if (!response.body_bytes_declared || response.body_bytes_sent == *response.body_bytes_declared)
    return std::nullopt;
  return fmt::format("the server answered before the whole file was sent ({} of {} bytes)",
                     response.body_bytes_sent, *response.body_bytes_declared);
}

bool is_terminal_status(std::uint16_t status) {
  if (status < 400 || status > 499) return false;
  return status != 408 && status != 425 && status != 429;
}

}  // namespace qxr::net
