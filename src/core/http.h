// An HTTP(S) client over libcurl: one easy handle per request, OpenSSL with
// the system's certificate authorities, our own redirect loop that asks a
// policy before every hop.
//
// Transport failures are Errors whose message names the request
// ("error sending request for url (URL)") and whose causes say what went
// wrong, nearest cause first; `kind` classifies them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/url.h"

namespace qxr::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header named `name` (compared without case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The standard reason phrase of a status code ("Not Found"), empty when the
// code has none.
std::string_view reason_phrase(int status);
// "404 Not Found"; the code alone when it has no reason phrase.
std::string status_text(int status);

struct Timeouts {
  // Establishing the connection, TLS included.
  std::optional<std::chrono::milliseconds> connect;
  // The whole request, from the start until the body has been received.
  std::optional<std::chrono::milliseconds> total;
  // The longest time without any byte sent or received.
  std::optional<std::chrono::milliseconds> read;
};

// A body read piece by piece: `read` fills up to `size` bytes and answers
// how many it wrote (0 at the end) or an error that fails the request.
struct StreamBody {
  std::function<Result<std::size_t>(char* buffer, std::size_t size)> read;
  std::optional<std::uint64_t> length;  // sent as Content-Length when known
  std::string content_type;
};

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;                               // empty: none sent
  std::variant<std::string, std::filesystem::path> data;  // bytes, or a file streamed from disk
};
struct Multipart {
  std::vector<MultipartPart> parts;
};

// What a redirect policy decides for one hop.
struct RedirectStep {
  const url::Url& target;              // the resolved Location
  const std::vector<url::Url>& chain;  // URLs already requested, first request first
  int status;                          // the redirect response's status
};
// Follow (success) or stop with an error whose text becomes the cause of the
// request's failure.
using RedirectPolicy = std::function<Status(const RedirectStep&)>;

// Follows no redirect: the 3xx response is the answer.
RedirectPolicy no_redirects();
// Follows at most `max` redirects, to any target.
RedirectPolicy limited_redirects(std::size_t max);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::variant<std::monostate, std::string, StreamBody, Multipart> body;
  // Per-request time limits; each unset one falls back to the client's.
  Timeouts timeouts;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;       // empty when the body went to an on_chunk callback
  std::string final_url;  // the URL that answered, after redirects
  std::string status_text() const { return http::status_text(status); }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  bool is_success() const { return status >= 200 && status < 300; }
};

// What kind of transport failure an Error of this client is.
enum class ErrorKind { Builder, Connect, Timeout, Redirect, Body, Request, Decode };
std::optional<ErrorKind> kind(const Error& error);

struct ClientOptions {
  Timeouts timeouts;
  RedirectPolicy redirects = limited_redirects(10);
  std::string user_agent = "QuorvellaAI/2.4.1";
  // Extra certificate authorities (PEM file) trusted besides the system's;
  // tests point it at their own authority.
  std::optional<std::filesystem::path> extra_ca_file;
};

class Client {
 public:
  // Fails (ErrorKind::Builder) when the HTTP library cannot be set up.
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
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

}  // namespace qxr::http
