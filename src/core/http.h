// An HTTP(S) client over libcurl: one easy handle per request, OpenSSL with
// the system's certificate authorities, our own redirect loop that asks a
// policy before every hop.
//
// Transport failures are Errors whose message names the request and the
// stage, and whose causes say what went wrong (libcurl's detail, then the
// system error where there is one); `kind` classifies them. The messages:
//   "error sending request for url (URL)"        no response head arrived
//   "error sending request body for url (URL)"   the request body failed
//   "error reading response body for url (URL)"  failed after the head
//   "error following redirect for url (URL)"     a redirect was not followed
//   "builder error for url (URL)"                the request cannot be made
//   "error building the HTTP client"             Client::create failed
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/url.h"

namespace qxr::http {

// Every field of the structs below has a default, so a designated
// initialiser may name only the fields it needs.
struct Header {
  std::string name{};
  std::string value{};
};
using Headers = std::vector<Header>;

// Why a request header cannot be sent ("invalid HTTP header name" for a
// name that is not a token, "invalid HTTP header value" for a value holding
// CR, LF or NUL), or empty.
std::string header_problem(const Header& h);

// The value of the first header named `name` (compared without case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The standard reason phrase of a status code ("Not Found"), empty when the
// code has none.
std::string_view reason_phrase(int status);
// "404 Not Found"; the code alone when it has no reason phrase.
std::string status_text(int status);

// Unset limits do not apply (a connection attempt still gives up after
// libcurl's 300 seconds).
struct Timeouts {
  // Establishing each connection, TLS included.
  std::optional<std::chrono::milliseconds> connect{};
  // The whole request, from the start until the body has been received,
  // redirects included.
  std::optional<std::chrono::milliseconds> total{};
  // The longest time without any byte sent or received once connected; it
  // starts again with every byte.
  std::optional<std::chrono::milliseconds> read{};
};

// A body read piece by piece: `read` fills up to `size` bytes and answers
// how many it wrote (0 at the end) or an error that fails the request.
struct StreamBody {
  std::function<Result<std::size_t>(char* buffer, std::size_t size)> read{};
  std::optional<std::uint64_t> length{};  // sent as Content-Length; unknown: chunked
  std::string content_type{};             // empty: no Content-Type
};

struct MultipartPart {
  std::string name{};
  // Sent only when set; a file part is not named after its path.
  std::optional<std::string> filename{};
  // Empty: none for bytes, "application/octet-stream" for a file.
  std::string content_type{};
  // Bytes, a file streamed from disk, or a stream read as it is sent (its
  // length, when known, is the part's size; a stream part cannot be sent
  // again, so a form that holds one follows no redirect that resends it).
  std::variant<std::string, std::filesystem::path, StreamBody> data{};
};
struct Multipart {
  std::vector<MultipartPart> parts{};
};

// What a redirect policy decides for one hop.
struct RedirectStep {
  const url::Url& target;              // the resolved Location
  const std::vector<url::Url>& chain;  // URLs already requested, first request first
  int status;                          // the redirect response's status
};
// Follow (success) or stop with an error whose text becomes the cause of the
// request's failure (ErrorKind::Redirect). An empty policy follows nothing.
// It runs on the sending thread, once per redirect response.
//
// Redirects are the statuses 301, 302, 303, 307 and 308 with a Location that
// resolves against the current URL; any other response is the answer. The
// policy sees every such target; one it follows whose scheme is not http or
// https fails with "URL scheme is not allowed". On a
// hop, 301 and 302 turn POST into GET and 303 turns every method but HEAD
// into GET, without the body; 307 and 308 send the same method and body
// again (a StreamBody, or a form with a stream part, cannot be sent again:
// the request fails). A hop to another origin drops Authorization,
// Proxy-Authorization and Cookie. ClientOptions::keep_request_on_redirect
// turns the redirects that would change the request into answers.
using RedirectPolicy = std::function<Status(const RedirectStep&)>;

// Follows no redirect: the 3xx response is the answer.
RedirectPolicy no_redirects();
// Follows at most `max` redirects, to any target; the next one fails with
// "too many redirects".
RedirectPolicy limited_redirects(std::size_t max);
// The same, and never from https down to another scheme: that hop fails
// with "redirect from https to http refused".
RedirectPolicy limited_https_redirects(std::size_t max);

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::variant<std::monostate, std::string, StreamBody, Multipart> body{};
  // Per-request time limits; each unset one falls back to the client's.
  Timeouts timeouts{};
  // Asked while the request runs (at least every 50 ms); true stops it with
  // the cause "request cancelled" (ErrorKind::Request, or Body once the
  // response head has arrived).
  std::function<bool()> cancelled{};
};

struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};  // empty when the body went to an on_chunk callback
  // The body was longer than ClientOptions::max_body_bytes: `body` holds its
  // first bytes and the rest was not read.
  bool body_truncated = false;
  std::string final_url{};  // the URL that answered, after redirects
  // The request body's bytes that went out to the server that answered, and
  // the length the request declared for it (none without a body, or when it
  // was sent chunked). They differ when the server answered before it had
  // the whole body.
  std::uint64_t body_bytes_sent = 0;
  std::optional<std::uint64_t> body_bytes_declared{};
  std::string status_text() const { return http::status_text(status); }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  bool is_success() const { return status >= 200 && status < 300; }
};

// What kind of transport failure an Error of this client is:
//   Builder   the request could not be made (bad URL or scheme, bad header);
//   Connect   no connection: name resolution, TCP or TLS (certificate) failed;
//   Timeout   a time limit passed (connect, read or total; a connection that
//             timed out is a Timeout);
//   Redirect  a redirect was refused by the policy or could not be followed;
//   Body      the request body could not be read, or a response callback
//             failed, or the connection broke while the body arrived;
//   Request   any other failure to send the request or read the response;
//   Decode    the response body could not be decoded.
// Also found when the error has been wrapped by a caller.
enum class ErrorKind { Builder, Connect, Timeout, Redirect, Body, Request, Decode };
std::optional<ErrorKind> kind(const Error& error);

struct ClientOptions {
  Timeouts timeouts{};
  RedirectPolicy redirects = limited_redirects(10);
  std::string user_agent = "QuorvellaAI/2.4.1";
  // When set, a redirect is followed only when the next request is the same
  // request again: one that would turn the method into GET and drop the
  // body (301 and 302 of a POST, 303 of anything but HEAD), or resend a body
  // that cannot be sent again (a stream), is not followed, and the redirect
  // response is the answer.
  bool keep_request_on_redirect = false;
  // The most bytes of a response body the client reads. send() keeps that
  // many, sets Response::body_truncated and stops the transfer; with
  // send_streaming the request fails (ErrorKind::Body) once a chunk would
  // pass it, after the chunks within it were handed on. Unset: no bound.
  std::optional<std::size_t> max_body_bytes{};
  // Extra certificate authorities (PEM file) trusted besides the system's;
  // tests point it at their own authority. Certificates are always verified.
  std::optional<std::filesystem::path> extra_ca_file{};
};

// The authorities a client trusts, read once by Client::create().
struct TrustStore;

// Cheap to copy; one client may send from many threads at once. Each request
// uses connections of its own.
class Client {
 public:
  // Fails (ErrorKind::Builder) when the HTTP library cannot be set up or the
  // extra certificate authorities cannot be read.
  static Result<Client> create(ClientOptions options = {});

  // Sends the request and reads the whole response body.
  Result<Response> send(const Request& request) const;

  // Sends the request and hands the final response's body to `on_chunk` as
  // it arrives (the Response's body stays empty). `on_head` sees the status
  // and headers of the final response before its first chunk; an error from
  // either callback fails the request (ErrorKind::Body).
  Result<Response> send_streaming(const Request& request,
                                  const std::function<Status(const Response&)>& on_head,
                                  const std::function<Status(std::string_view)>& on_chunk) const;

  const ClientOptions& options() const { return options_; }

 private:
  Client(ClientOptions options, std::shared_ptr<const TrustStore> trust)
      : options_(std::move(options)), trust_(std::move(trust)) {}
  ClientOptions options_;
  std::shared_ptr<const TrustStore> trust_;
};

}  // namespace qxr::http
