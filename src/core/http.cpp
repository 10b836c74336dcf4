/*
 * Sends HTTP requests through libcurl's multi interface, creating one easy handle for each hop and
 * following redirects itself so that a policy can judge every target. Client::create initialises
 * libcurl once and picks a certificate store: the process-wide system store, or a copy of it plus
 * the authorities of a PEM file. That store is handed to every TLS context. Sender::send checks
 * the method, headers and URL, and builds a Plan. It then loops: a Transfer holds one request's
 * state, configure wires its callbacks into libcurl, run drives and times it, and prepare_hop
 * rewrites the plan when the head ends in an accepted redirect. Errors carry an ErrorKind tag
 * under one domain, which kind() reads back.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/text.h"

namespace qxr::http {

// The certificate authorities a client trusts: the system's, as libcurl
// would load them, and the extra ones of ClientOptions. Built once per client
// instead of once per connection; OpenSSL allows sharing a store between
// connections on any thread.
struct TrustStore {
  // Created with the struct and freed by its destructor; copying is deleted so that exactly one
  // owner frees it.
  X509_STORE* store = X509_STORE_new();
  std::string dir;  // a folder of hashed certificate names, looked up when needed
  TrustStore() = default;
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore() { X509_STORE_free(store); }
};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Domain under which errors get their ErrorKind code; kind() reads the same domain back.
constexpr const char* kTagDomain = "http";

// Attaches k to the error as an int code in this file's tag domain.
Error tagged(Error error, ErrorKind k) {
  return std::move(error).tag(kTagDomain, static_cast<int>(k));
}

// Wraps cause in a new error carrying message, then tags it with k.
Error error_for(ErrorKind k, std::string message, Error cause) {
  return tagged(Error(std::move(message), std::move(cause)), k);
}

// ---- library set-up ----

CURLcode global_init() {
  // call_once makes curl_global_init run once per process, even when clients are created on
  // several threads. Later calls return the first result, so a failed initialisation keeps
  // failing.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The system's authorities, from the places libcurl itself would read them.
const TrustStore& system_trust() {
  // Built on first use and never freed, so references to it stay valid until exit, including the
  // shared pointer with a no-op deleter in Client::create.
  static const TrustStore* trust = [] {
    auto* t = new TrustStore;
    std::string file, dir;
    // A throwaway easy handle reports the CA file and folder libcurl would use. If the handle
    // cannot be created, both stay empty and the fallback below applies.
    if (CURL* probe = curl_easy_init()) {
      char* value = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value) file = value;
      value = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value) dir = value;
      curl_easy_cleanup(probe);
    }
    bool loaded = false;
    if (!file.empty()) loaded |= X509_STORE_load_file(t->store, file.c_str()) == 1;
    if (!dir.empty()) loaded |= X509_STORE_load_path(t->store, dir.c_str()) == 1;
    // OpenSSL's default locations are used when neither libcurl's file nor its folder loaded,
    // which includes the case where both were empty.
    if (!loaded) X509_STORE_set_default_paths(t->store);
    // Kept even when loading it failed, so trust_with can point derived stores at the same folder.
    t->dir = dir;
    return t;
  }();
  return *trust;
}

// Every failure to set up a client shares this message and the Builder kind.
Error builder_failure(Error cause) {
  return error_for(ErrorKind::Builder, "error building the HTTP client", std::move(cause));
}

// The system's authorities plus those of the PEM file at `path`.
Result<std::shared_ptr<const TrustStore>> trust_with(const std::filesystem::path& path) {
  // Each refusal names the file and gives the specific reason as the cause.
  auto fail = [&](std::string why) {
    return builder_failure(Error("cannot use certificate authority file " + text::path_text(path),
                                 Error(std::move(why))));
  };
  // Opened in binary mode. An open failure reports the OS reason for errno, such as a missing file
  // or a denied permission.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(text::os_error_text(errno));
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> extra;
  // Reads certificates until PEM_read_X509 returns null, which happens at the end of the file or
  // at the first block it cannot parse.
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    extra.emplace_back(cert, X509_free);
  }
  std::fclose(f);
  ERR_clear_error();  // the end of the file reads as an error
  // A file holding no readable PEM certificate is refused, rather than silently giving a store
  // equal to the system one.
  if (extra.empty()) return fail("no PEM certificate in the file");

  // A fresh store rather than the system one, so adding the extra authorities leaves the trust of
  // other clients unchanged.
  auto trust = std::make_shared<TrustStore>();
  X509_STORE* base = system_trust().store;
  // The lock stops the object list from changing while it is walked, because other threads may be
  // loading certificates into the shared system store at the same time.
  if (!X509_STORE_lock(base)) return fail("cannot read the system's certificate authorities");
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(base);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Only certificate objects are copied; a CRL entry yields null here and is skipped.
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_STORE_add_cert(trust->store, cert);
    }
  }
  X509_STORE_unlock(base);
  // Certificates from a hashed folder are loaded lazily on lookup, so most of them are absent from
  // the object list copied above. Pointing the new store at the same folder brings them back.
  if (!system_trust().dir.empty()) X509_STORE_load_path(trust->store, system_trust().dir.c_str());
  for (const auto& cert : extra) X509_STORE_add_cert(trust->store, cert.get());
  return std::shared_ptr<const TrustStore>(std::move(trust));
}

// libcurl's SSL-context callback, run for each new TLS context. set1 makes the context take its
// own reference to the client's store, which replaces whatever libcurl would have loaded.
// Returning CURLE_OK lets the handshake go on.
CURLcode use_trust(CURL*, void* ssl_ctx, void* data) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx),
                          static_cast<const TrustStore*>(data)->store);
  return CURLE_OK;
}

// ---- header helpers ----

bool iequals(std::string_view a, std::string_view b) {
  // ASCII-only case folding: bytes outside A–Z compare unchanged. For example, "content-TYPE"
  // equals "Content-Type", but strings of different lengths never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The token characters of HTTP: digits, letters and the listed symbols. Both header names and
// methods are checked against this set.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing in 0x20 lowercases ASCII letters, for example 'Q' (0x51) becomes 'q' (0x71). Only A–Z
  // and a–z land in the range a–z this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Returns an empty string when h may be sent, otherwise the reason. A name needs one or more token
// characters.
std::string header_problem(const Header& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    return "invalid HTTP header name";
  }
  // CR, LF and NUL would end or split the header line that curl writes out.
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return "invalid HTTP header value";
  }
  return {};
}

namespace {

// Drops every header whose name matches any entry of names, ignoring ASCII case, and keeps the
// rest in order.
void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return iequals(h.name, n); });
  });
}

// Presence test that ignores case, through find_header's first match.
bool has_header(const Headers& headers, std::string_view name) {
  return find_header(headers, name).has_value();
}

// Strips spaces and tabs from the front, and CR and LF as well from the back. For example, "
// Host: x\r\n" becomes "Host: x".
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// ---- one request on the wire ----

using Body = std::variant<std::monostate, std::string, StreamBody, Multipart>;

// What the client does with the final response's body.
struct Sink {
  // Both point at the caller's functions, which must outlive the send. Either may hold an empty
  // function, which is then skipped.
  const std::function<Status(const Response&)>* on_head = nullptr;
  const std::function<Status(std::string_view)>* on_chunk = nullptr;
  // Streaming is chosen by whether the pointer is set, not by whether the function is empty. An
  // empty on_chunk therefore discards the body instead of buffering it.
  bool streaming() const { return on_chunk != nullptr; }
};

// Whether a redirect of `status` turns a request of `method` into a GET
// without its body.
bool hop_turns_into_get(int status, const std::string& method) {
  // 301 and 302 rewrite only a POST, 303 rewrites every method except HEAD, and 307 and 308 never
  // rewrite. For example, a PUT answered with 303 becomes a GET, while a POST answered with 307
  // stays a POST.
  return ((status == 301 || status == 302) && method == "POST") ||
         (status == 303 && method != "HEAD");
}

// Whether `body` (null: none) can be sent a second time: not a stream, nor
// a form with a stream part.
bool body_replayable(const Body* body) {
  // No body can always be replayed. Strings and file parts can be sent again, while a stream is
  // used up by its first read.
  if (body == nullptr) return true;
  if (std::holds_alternative<StreamBody>(*body)) return false;
  if (const auto* form = std::get_if<Multipart>(body)) {
    return std::none_of(form->parts.begin(), form->parts.end(), [](const MultipartPart& p) {
      return std::holds_alternative<StreamBody>(p.data);
    });
  }
  return true;
}

// A redirect that the policy accepted.
struct Hop {
  // The Location value, resolved against the URL that answered it.
  url::Url target;
  int status;
};

// The state of one transfer (one request and its response), shared with
// libcurl's callbacks.
class Transfer {
 public:
  // url, chain, policy and sink are held by reference, so they must outlive the Transfer;
  // Sender::send keeps them in scope for each hop.
  Transfer(const url::Url& url, const std::vector<url::Url>& chain, const RedirectPolicy& policy,
           const Sink& sink, std::optional<std::size_t> max_body)
      : url_(url), chain_(chain), policy_(policy), sink_(sink), max_body_(max_body) {
    response_.final_url = url.href();
    // An empty error buffer lets run tell whether libcurl wrote a message.
    errbuf_[0] = '\0';
  }

  Response& response() { return response_; }
  bool head_complete() const { return head_complete_; }
  const std::optional<Hop>& hop() const { return hop_; }
  // An error raised by a callback or the policy, with its kind.
  const std::optional<std::pair<ErrorKind, Error>>& failure() const { return failure_; }
  // Handed to libcurl as CURLOPT_ERRORBUFFER, so it must stay in place while the easy handle
  // lives.
  char* errbuf() { return errbuf_; }
  Clock::time_point last_activity() const { return last_activity_; }
  bool connected() const { return connected_; }

  void mark_activity() { last_activity_ = Clock::now(); }
  // Called from the pre-request callback once the connection is up. The read timeout in run counts
  // only from then, so a slow connect falls under the connect timeout instead.
  void mark_connected() {
    connected_ = true;
    mark_activity();
  }

  // Set only for a StreamBody body; on_read dereferences it without a check.
  void set_stream_body(const StreamBody* body) { stream_ = body; }
  // Redirects that would change this request (its method, or a body that
  // cannot be sent again) are answers, not hops.
  void keep_request(std::string method, bool replayable) {
    keep_ = KeptRequest{std::move(method), replayable};
  }

  // The source of one stream part of a form, for on_part_read.
  struct PartSource {
    Transfer* transfer;
    const StreamBody* stream;
  };
  // A deque, so adding parts never moves the earlier PartSources whose addresses libcurl already
  // holds.
  PartSource* add_part_source(const StreamBody* stream) {
    return &part_sources_.emplace_back(PartSource{this, stream});
  }
  // libcurl's read callback for a stream part of a form. It shares read_from, so a failing part
  // fails the request just as a stream body would.
  static size_t on_part_read(char* buffer, size_t size, size_t count, void* source) {
    auto* s = static_cast<PartSource*>(source);
    return s->transfer->read_from(*s->stream, buffer, size * count);
  }

  // Returning fewer bytes than were given makes libcurl abort the transfer. header_line returns
  // false to stop at a hop or at a failure.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count))
               ? size * count
               : 0;
  }
  // CURL_WRITEFUNC_ERROR ends the transfer with CURLE_WRITE_ERROR. run accepts that code as
  // success when a hop was taken or the body reached its bound.
  static size_t on_write(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->body_data(std::string_view(data, size * count))
               ? size * count
               : CURL_WRITEFUNC_ERROR;
  }
  // Installed only after set_stream_body, so stream_ is set whenever libcurl calls this.
  static size_t on_read(char* buffer, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->read_from(*transfer->stream_, buffer, size * count);
  }
  // Runs after the connection is made and before the request goes out, which starts the
  // read-timeout clock.
  static int on_prereq(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->mark_connected();
    return CURL_PREREQFUNC_OK;
  }

 private:
  // Receives every raw header line libcurl passes on, including the status line of each response
  // (interim, redirect and final) and the blank line that ends each head.
  bool header_line(std::string_view line) {
    mark_activity();
    if (line.starts_with("HTTP/")) {
      // A new response head: an interim 1xx response's is dropped.
      response_.headers.clear();
      response_.status = 0;
      std::size_t sp = line.find(' ');
      // For "HTTP/1.1 404 Not Found", sp is 8 and characters 9 to 11 give 404. If fewer than three
      // characters follow the space, or one of them is not a digit, status stays 0, which run
      // later reports as no response head.
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
          char c = line[i];
          if (c < '0' || c > '9') return true;
          code = code * 10 + (c - '0');
        }
        response_.status = code;
      }
      return true;
    }
    // Lines after the final head are chunked trailers and are not stored.
    if (head_complete_) return true;  // trailers
    std::string_view content = trim_blanks(line);
    if (content.empty()) {
      // A blank line after a 1xx head only ends the interim response; the next status line clears
      // its headers.
      if (response_.status >= 100 && response_.status < 200) return true;
      head_complete_ = true;
      return end_of_head();
    }
    // The raw line, not the trimmed one, shows the leading blank. A blank-led line with no
    // previous header falls through and is parsed as a new header.
    if ((line.front() == ' ' || line.front() == '\t') && !response_.headers.empty()) {
      std::string& value = response_.headers.back().value;  // a folded line
      if (!value.empty()) value += ' ';
      value += content;
      return true;
    }
    std::size_t colon = content.find(':');
    // A line without a colon is ignored rather than failing the transfer.
    if (colon == std::string_view::npos) return true;
    // Name and value are each trimmed, so "X-A :  b" is stored as {"X-A", "b"}.
    response_.headers.push_back({std::string(trim_blanks(content.substr(0, colon))),
                                 std::string(trim_blanks(content.substr(colon + 1)))});
    return true;
  }

  // Decides whether the response is a redirect to follow; false stops the
  // transfer (a hop to take, or a failure).
  bool end_of_head() {
    // Returning true lets the body flow to body_data; returning false stops the transfer.
    int status = response_.status;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // keep_ is set only with keep_request_on_redirect. In that case a 303 to a POST, or a 307 to a
    // request whose stream body cannot be replayed, is returned to the caller as the response.
    if (redirect && keep_ && (hop_turns_into_get(status, keep_->method) || !keep_->replayable)) {
      redirect = false;  // the redirect response is the answer
    }
    // An empty policy, as from no_redirects, never follows: the 3xx response becomes the answer,
    // body included.
    if (redirect && policy_) {
      // A redirect with no Location header, or one that does not parse against the current URL, is
      // also returned as the response.
      if (auto location = response_.header("Location")) {
        auto target = url::parse(*location, &url_);
        if (target) {
          // The policy judges every target first, whatever its scheme, so
          // its own text names the refusal.
          Status verdict = policy_(RedirectStep{*target, chain_, status});
          if (!verdict) return fail(ErrorKind::Redirect, std::move(verdict).error());
          // Even when the policy accepts a target, only http and https targets are followed.
          if (target->scheme() != "http" && target->scheme() != "https") {
            return fail(ErrorKind::Redirect, Error("URL scheme is not allowed"));
          }
          hop_ = Hop{std::move(target).value(), status};
          return false;  // the redirect's own body is not needed
        }
      }
    }
    // on_head sees only the final response, because hops and 1xx heads never reach this point. If
    // it refuses, the transfer stops with a Body failure.
    if (sink_.on_head != nullptr && *sink_.on_head) {
      Status s = (*sink_.on_head)(response_);
      if (!s) return fail(ErrorKind::Body, std::move(s).error());
    }
    return true;
  }

  // Example: with max_body 100, 90 bytes already read and a 30-byte chunk, the chunk is cut to 10
  // and body_read_ becomes 100. Any later chunk then counts as past the bound, with nothing kept.
  bool body_data(std::string_view data) {
    mark_activity();
    const bool past_bound = max_body_ && *max_body_ - body_read_ < data.size();
    if (past_bound) data = data.substr(0, *max_body_ - body_read_);
    body_read_ += data.size();
    // Buffered mode keeps the prefix up to the bound and then ends the transfer. run treats the
    // resulting write error as success, so the caller gets the cut body with body_truncated set.
    if (!sink_.streaming()) {
      response_.body.append(data);
      response_.body_truncated = past_bound;
      return !past_bound;  // past the bound the transfer stops here
    }
    // Streaming mode still delivers the part within the bound, then fails with a Body error rather
    // than returning a shortened response.
    if (past_bound) {
      if (!data.empty() && *sink_.on_chunk) {
        if (Status s = (*sink_.on_chunk)(data); !s)
          return fail(ErrorKind::Body, std::move(s).error());
      }
      return fail(ErrorKind::Body, Error("the response body is longer than " +
                                         std::to_string(*max_body_) + " bytes"));
    }
    if (!*sink_.on_chunk) return true;
    Status s = (*sink_.on_chunk)(data);
    if (!s) return fail(ErrorKind::Body, std::move(s).error());
    return true;
  }

  // Returns the count the stream produced, and libcurl takes 0 as the end of the body. A stream
  // error, or a count larger than size, records a Body failure and aborts the upload.
  size_t read_from(const StreamBody& stream, char* buffer, size_t size) {
    mark_activity();
    Result<std::size_t> n = stream.read(buffer, size);
    if (!n) {
      fail(ErrorKind::Body, std::move(n).error());
      return CURL_READFUNC_ABORT;
    }
    // A count above size would claim bytes beyond the buffer libcurl handed over.
    if (*n > size) {
      fail(ErrorKind::Body, Error("the body stream wrote more than it was asked for"));
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }

  // Records the failure and returns false, so a callback can return fail(...) directly to stop the
  // transfer.
  bool fail(ErrorKind k, Error error) {
    failure_.emplace(k, std::move(error));
    return false;
  }

  // Borrowed from Sender::send for the length of one hop.
  const url::Url& url_;
  const std::vector<url::Url>& chain_;
  const RedirectPolicy& policy_;
  const Sink& sink_;
  // No value means the body is unbounded.
  const std::optional<std::size_t> max_body_;
  // Bytes accepted so far; never more than max_body_ when a bound is set.
  std::size_t body_read_ = 0;
  const StreamBody* stream_ = nullptr;
  struct KeptRequest {
    std::string method;
    bool replayable;
  };
  // Set only when the client keeps requests on redirect; see end_of_head.
  std::optional<KeptRequest> keep_;
  std::deque<PartSource> part_sources_;
  Response response_;
  bool head_complete_ = false;
  bool connected_ = false;
  std::optional<Hop> hop_;
  std::optional<std::pair<ErrorKind, Error>> failure_;
  // Starts at construction, but run checks it against the read timeout only once connected_ is
  // set.
  Clock::time_point last_activity_ = Clock::now();
  char errbuf_[CURL_ERROR_SIZE];
};

// Deleters that let each libcurl handle and list be freed on every return path of run and
// configure.
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Mime = std::unique_ptr<curl_mime, MimeFree>;

// Maps libcurl's result to a kind. A code not listed counts as Body once the final head is
// complete and as Request before that; for example, a receive error in the middle of the body is
// Body.
ErrorKind classify(CURLcode code, bool head_complete) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return ErrorKind::Connect;
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::Decode;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::Builder;
    case CURLE_READ_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return ErrorKind::Body;
    default:
      return head_complete ? ErrorKind::Body : ErrorKind::Request;
  }
}

// Each message names the URL of the hop that failed, not the first URL of the chain.
std::string sending_message(const std::string& url) {
  return "error sending request for url (" + url + ")";
}
std::string body_message(const std::string& url) {
  return "error reading response body for url (" + url + ")";
}
std::string upload_message(const std::string& url) {
  return "error sending request body for url (" + url + ")";
}

// The settings of one transfer.
struct Plan {
  // Rewritten between hops by prepare_hop; the other fields keep their values across a redirect
  // chain.
  std::string method;
  Headers headers;
  const Body* body = nullptr;  // null: no body
  // Each value falls back from the request's timeouts to the client's when the request sets none.
  std::optional<milliseconds> connect, read;
  // An absolute time, so the total limit spans every hop of a redirect chain.
  std::optional<Clock::time_point> deadline;
  // Points into the Request; null when the request has no cancel check.
  const std::function<bool()>* cancelled = nullptr;
};

// Made for each send call; it borrows the client's options and trust store.
class Sender {
 public:
  Sender(const ClientOptions& options, const TrustStore* trust)
      : options_(options), trust_(trust) {}

  Result<Response> send(const Request& request, const Sink& sink) {
    const Timeouts& t = request.timeouts;
    const Timeouts& d = options_.timeouts;
    Plan plan;
    plan.method = request.method;
    plan.headers = request.headers;
    // Index 0 is std::monostate, which means no body, so plan.body stays null.
    if (request.body.index() != 0) plan.body = &request.body;
    plan.connect = t.connect ? t.connect : d.connect;
    plan.read = t.read ? t.read : d.read;
    // The deadline is fixed before validation, so checking and every hop all count against it.
    if (auto total = t.total ? t.total : d.total) plan.deadline = Clock::now() + *total;
    if (request.cancelled) plan.cancelled = &request.cancelled;

    auto builder = [&](std::string why) {
      return error_for(ErrorKind::Builder, "builder error for url (" + request.url + ")",
                       Error(std::move(why)));
    };
    // The method must be one or more token characters, because curl sends it as given.
    if (plan.method.empty() || !std::all_of(plan.method.begin(), plan.method.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        })) {
      return builder("invalid HTTP method");
    }
    for (const Header& h : plan.headers) {
      if (std::string why = header_problem(h); !why.empty()) return builder(why);
    }
    auto first = url::parse(request.url);
    if (!first) return builder(first.error().message());
    // Only http and https are sent; end_of_head checks each redirect target again.
    if (first->scheme() != "http" && first->scheme() != "https") {
      return builder("URL scheme is not allowed");
    }

    // One multi handle serves every hop, while run gives each hop its own easy handle.
    Multi multi(curl_multi_init());
    if (!multi) return builder("cannot set up a transfer");
    // chain holds the URLs visited so far, the current one last. The policy sees its size on each
    // redirect.
    std::vector<url::Url> chain{std::move(first).value()};
    while (true) {
      const url::Url& current = chain.back();
      // A new Transfer for each hop, so the status, headers and body of a redirect response are
      // not carried into the next one.
      Transfer transfer(current, chain, options_.redirects, sink, options_.max_body_bytes);
      if (options_.keep_request_on_redirect) {
        transfer.keep_request(plan.method, body_replayable(plan.body));
      }
      // run succeeds both for a final response and for an accepted redirect; hop() tells the two
      // apart.
      QXR_TRY_STATUS(run(multi.get(), plan, transfer));
      if (!transfer.hop()) return std::move(transfer.response());
      const Hop& hop = *transfer.hop();
      // Fails when the next request would have to send a stream body again.
      QXR_TRY_STATUS(prepare_hop(plan, current, hop));
      chain.push_back(hop.target);
    }
  }

 private:
  // Rewrites the plan for the next request of a redirect.
  static Status prepare_hop(Plan& plan, const url::Url& from, const Hop& hop) {
    // For example, a POST answered with 302 becomes a bodiless GET, and the headers describing the
    // dropped body go with it.
    if (hop_turns_into_get(hop.status, plan.method)) {
      plan.method = "GET";
      plan.body = nullptr;
      remove_headers(plan.headers,
                     {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
    } else if (!body_replayable(plan.body)) {
      return error_for(ErrorKind::Redirect,
                       "error following redirect for url (" + from.href() + ")",
                       Error("the request body is a stream and cannot be sent again"));
    }
    const url::Url& to = hop.target;
    // Credentials and cookies are dropped whenever scheme, host or port differ between the two
    // URLs, so they reach only the origin they were meant for.
    if (to.scheme() != from.scheme() || to.host() != from.host() ||
        to.port_or_default() != from.port_or_default()) {
      remove_headers(plan.headers, {"Authorization", "Proxy-Authorization", "Cookie"});
    }
    return {};
  }

  // Sends one hop and waits until it ends, stalls, times out or is cancelled. The response and any
  // hop are left in transfer.
  Status run(CURLM* multi, const Plan& plan, Transfer& transfer) {
    const std::string& url = transfer.response().final_url;
    Easy easy(curl_easy_init());
    if (!easy) {
      return error_for(ErrorKind::Builder, sending_message(url), Error("cannot set up a transfer"));
    }
    Slist headers;
    Mime mime;
    QXR_TRY_STATUS(configure(easy.get(), plan, transfer, headers, mime));

    if (plan.deadline) {
      // The remaining time becomes libcurl's total timeout for this hop. For example, a 10 s limit
      // with 7.5 s used by earlier hops gives 2500 ms.
      auto left = std::chrono::duration_cast<milliseconds>(*plan.deadline - Clock::now());
      if (left.count() <= 0) {
        return error_for(ErrorKind::Timeout, sending_message(url),
                         Error("the request's time limit has passed"));
      }
      curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    curl_multi_add_handle(multi, easy.get());
    bool read_timed_out = false;
    bool cancelled = false;
    CURLcode code = CURLE_OK;
    // Transfer counters from the previous poll; a change counts as activity for the read timeout.
    curl_off_t seen_up = 0, seen_down = 0;
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi, easy.get());
        return error_for(ErrorKind::Request, sending_message(url), Error(curl_multi_strerror(mc)));
      }
      // Bytes moved without a callback (a body sent from memory) count too.
      curl_off_t up = 0, down = 0;
      // Polled on each pass, because a body sent from memory moves without any callback.
      curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &up);
      curl_easy_getinfo(easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &down);
      if (up != seen_up || down != seen_down) {
        seen_up = up;
        seen_down = down;
        transfer.mark_activity();
      }
      if (running == 0) break;
      // Cancellation is checked between waits, not inside callbacks.
      if (plan.cancelled != nullptr && (*plan.cancelled)()) {
        cancelled = true;
        break;
      }
      // Short 50 ms slices when cancellation is possible, so a cancel is noticed quickly;
      // otherwise waits of up to 1 s.
      int wait_ms = plan.cancelled != nullptr ? 50 : 1000;
      // Example: with a 5000 ms read timeout and 4200 ms idle, the wait is cut to 800 ms, and at
      // 5000 ms idle the loop stops.
      if (plan.read && transfer.connected()) {
        auto idle = Clock::now() - transfer.last_activity();
        auto left = std::chrono::duration_cast<milliseconds>(*plan.read - idle);
        if (left.count() <= 0) {
          read_timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
      }
      // curl_multi_poll returns early when a socket is ready, so the wait is an upper bound.
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi, easy.get());
        return error_for(ErrorKind::Request, sending_message(url), Error(curl_multi_strerror(mc)));
      }
    }
    int queued = 0;
    // Drains every queued message and keeps only this handle's DONE result. After a break for
    // cancel or read timeout there is no DONE message, so code stays CURLE_OK.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) code = msg->data.result;
    }
    // Set by libcurl for a failed connect; attached below only to Connect errors.
    long os_errno = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    curl_off_t sent = 0, declared = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_UPLOAD_T, &declared);
    // Recorded even when the hop fails. body_bytes_declared is left unset when libcurl reports -1
    // for an unknown length.
    transfer.response().body_bytes_sent = static_cast<std::uint64_t>(std::max<curl_off_t>(sent, 0));
    if (declared >= 0)
      transfer.response().body_bytes_declared = static_cast<std::uint64_t>(declared);
    curl_multi_remove_handle(multi, easy.get());

    // Whether the final head was complete picks between the sending and the body wording and
    // kinds.
    bool head = transfer.head_complete();
    const std::string message = head ? body_message(url) : sending_message(url);
    // Checked in order: cancellation, read timeout, callback failure, intentional stop, libcurl
    // error, missing head.
    if (cancelled) {
      return error_for(head ? ErrorKind::Body : ErrorKind::Request, message,
                       Error("request cancelled"));
    }
    if (read_timed_out) {
      return error_for(ErrorKind::Timeout, message,
                       Error("no data received for " + std::to_string(plan.read->count()) +
                             " ms (read timeout)"));
    }
    // Failures raised by callbacks or the policy take precedence over libcurl's own code, which is
    // then only the write or read error they caused.
    if (const auto& failure = transfer.failure()) {
      const auto& [k, cause] = *failure;
      if (k == ErrorKind::Redirect) {
        return error_for(k, "error following redirect for url (" + url + ")", cause);
      }
      // A Body failure before the head comes from the request body, such as a stream read, so it
      // gets the upload wording.
      return error_for(k, k == ErrorKind::Body && !head ? upload_message(url) : message, cause);
    }
    // Stopped on purpose: a redirect to follow, or a body past the bound.
    if ((transfer.hop() || transfer.response().body_truncated) && code == CURLE_WRITE_ERROR)
      return {};
    if (code != CURLE_OK) {
      // libcurl's own detailed message is preferred over the generic text for the code; trailing
      // newlines are trimmed.
      std::string detail = transfer.errbuf()[0] != '\0' ? std::string(transfer.errbuf())
                                                        : std::string(curl_easy_strerror(code));
      while (!detail.empty() && detail.back() == '\n') detail.pop_back();
      ErrorKind k = classify(code, head);
      // The OS error is added as a nested cause only for connection failures.
      Error cause = (os_errno != 0 && k == ErrorKind::Connect)
                        ? Error(detail, Error(text::os_error_text(static_cast<int>(os_errno))))
                        : Error(detail);
      return error_for(k, k == ErrorKind::Body && !head ? upload_message(url) : message,
                       std::move(cause));
    }
    // libcurl may report success without a usable head, for example when the status line did not
    // parse.
    if (!head || transfer.response().status == 0) {
      return error_for(ErrorKind::Request, message, Error("no response head received"));
    }
    return {};
  }

  // Sets every option for one hop on easy. headers and mime are owned by run so that they live as
  // long as the transfer.
  Status configure(CURL* easy, const Plan& plan, Transfer& transfer, Slist& headers, Mime& mime) {
    const std::string& url = transfer.response().final_url;
    // Return codes of curl_easy_setopt are not inspected.
    auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(easy, opt, value); };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_ERRORBUFFER, transfer.errbuf());
    // The client's store replaces the one libcurl would read anew for
    // every connection.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &use_trust);
    set(CURLOPT_SSL_CTX_DATA, const_cast<TrustStore*>(trust_));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    set(CURLOPT_PREREQDATA, &transfer);
    // Applies to the connection phase only; the read and total limits are enforced in run.
    if (plan.connect) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan.connect->count()));
    // The client's default agent is used only when the request sets no User-Agent of its own.
    if (!options_.user_agent.empty() && !has_header(plan.headers, "User-Agent")) {
      set(CURLOPT_USERAGENT, options_.user_agent.c_str());
    }

    // Lines for curl: "Name: value", "Name;" for an empty value, "Name:" to
    // drop a header curl would add by itself.
    std::vector<std::string> lines;
    // For example, {"X-A", "b"} becomes "X-A: b" and {"X-Empty", ""} becomes "X-Empty;", which
    // curl sends as a header with an empty value.
    for (const Header& h : plan.headers) {
      lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // No "Expect: 100-continue" round trip before a body.
    if (!has_header(plan.headers, "Expect")) lines.push_back("Expect:");
    // Curl labels every POST as a form unless told otherwise.
    std::string content_type;
    bool custom_type = has_header(plan.headers, "Content-Type");

    const std::string& method = plan.method;
    // Points into the Request. CURLOPT_POSTFIELDS keeps a pointer rather than a copy, so the
    // request must outlive the transfer.
    const Body* body = plan.body;
    // Static, so the pointer given to POSTFIELDS stays valid for the whole transfer.
    static const char kEmpty[] = "";
    if (body == nullptr) {
      // These methods send an explicit empty body; any other method without a body is reset to a
      // plain GET first.
      if (method == "POST" || method == "PUT" || method == "PATCH") {
        set(CURLOPT_POSTFIELDS, kEmpty);  // sent with "Content-Length: 0"
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      } else {
        set(CURLOPT_HTTPGET, 1L);
      }
    } else if (const auto* bytes = std::get_if<std::string>(body)) {
      set(CURLOPT_POSTFIELDS, bytes->data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    } else if (const auto* stream = std::get_if<StreamBody>(body)) {
      transfer.set_stream_body(stream);
      set(CURLOPT_POST, 1L);
      set(CURLOPT_READFUNCTION, &Transfer::on_read);
      set(CURLOPT_READDATA, &transfer);
      // A known length is sent as Content-Length; otherwise the body is chunked, unless the caller
      // chose a Transfer-Encoding.
      if (stream->length) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*stream->length));
      } else if (!has_header(plan.headers, "Transfer-Encoding")) {
        lines.push_back("Transfer-Encoding: chunked");
      }
      // Empty when the stream declares no type, which leads to the removal line below.
      content_type = stream->content_type;
    } else if (const auto* form = std::get_if<Multipart>(body)) {
      QXR_TRY_STATUS(build_form(easy, *form, url, mime, transfer));
      set(CURLOPT_MIMEPOST, mime.get());
      custom_type = true;  // curl's own, with the boundary
    }
    // Without a caller-set Content-Type, the stream's type is sent; otherwise "Content-Type:"
    // removes the form type curl would add to a POST.
    if (!custom_type) {
      lines.push_back(content_type.empty() ? "Content-Type:" : "Content-Type: " + content_type);
    }
    // HEAD uses NOBODY, a bodiless GET uses HTTPGET and a POST follows from the body options. For
    // example, a PUT with a string body is set up as a POST and renamed with CUSTOMREQUEST.
    if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (!(method == "GET" && body == nullptr) && method != "POST") {
      // POST follows from the body options above; any other method, and a
      // GET with a body, is named.
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // curl_slist_append returns the head of the list, which is the same list once it holds an
    // entry.
    for (const std::string& line : lines) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) {
        return error_for(ErrorKind::Builder, sending_message(url), Error("out of memory"));
      }
      // release comes before reset because next is usually the pointer already held, and resetting
      // directly would free it. On failure the old list is still owned and is freed on return.
      headers.release();
      headers.reset(next);
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    return {};
  }

  static Status build_form(CURL* easy, const Multipart& form, const std::string& url, Mime& mime,
                           Transfer& transfer) {
    // The mime tree is tied to this easy handle and freed by run's Mime when the hop ends.
    mime.reset(curl_mime_init(easy));
    auto body_error = [&](std::string why) {
      return error_for(ErrorKind::Body, upload_message(url), Error(std::move(why)));
    };
    if (!mime) return body_error("cannot set up a multipart body");
    for (const MultipartPart& p : form.parts) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr) return body_error("cannot set up a multipart body");
      curl_mime_name(part, p.name.c_str());
      if (const auto* bytes = std::get_if<std::string>(&p.data)) {
        curl_mime_data(part, bytes->data(), bytes->size());
      } else if (const auto* stream = std::get_if<StreamBody>(&p.data)) {
        // Read as it is sent, like a stream body: its errors fail the request.
        curl_off_t size = stream->length ? static_cast<curl_off_t>(*stream->length) : -1;
        // A size of -1 tells libcurl the length is unknown. The part's callback reads through the
        // PartSource, whose address stays valid inside the Transfer's deque.
        if (curl_mime_data_cb(part, size, &Transfer::on_part_read, nullptr, nullptr,
                              transfer.add_part_source(stream)) != CURLE_OK) {
          return body_error("cannot set up a multipart body");
        }
      } else {
        // Any other part is a file path, read by libcurl as it is sent.
        const auto& path = std::get<std::filesystem::path>(p.data);
        // Opening and closing the file checks only that it is readable now, so a missing file
        // fails here with the OS reason rather than during the transfer.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          return body_error("cannot read " + text::path_text(path) + ": " +
                            text::os_error_text(errno));
        }
        ::close(fd);
        if (curl_mime_filedata(part, path.c_str()) != CURLE_OK) {
          return body_error("cannot read " + text::path_text(path));
        }
      }
      // Null clears the file name that curl_mime_filedata takes from the path, so a part gets a
      // file name only when p.filename is set.
      curl_mime_filename(part, p.filename ? p.filename->c_str() : nullptr);
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    return {};
  }

  const ClientOptions& options_;
  const TrustStore* trust_;
};

}  // namespace

// Returns the value of the first header that matches regardless of case, as a view into headers.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Gives an empty view for any code not listed, for example 299.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// For example, 404 gives "404 Not Found" and 299 gives just "299".
std::string status_text(int status) {
  std::string out = std::to_string(status);
  if (std::string_view phrase = reason_phrase(status); !phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

// An empty policy, which end_of_head takes as never following a redirect.
RedirectPolicy no_redirects() {
  return {};
}

// The chain passed to the policy counts the URLs visited before the target. With max 2, the first
// and second redirects see sizes 1 and 2 and pass, while the third sees 3 and is refused.
RedirectPolicy limited_redirects(std::size_t max) {
  return [max](const RedirectStep& step) -> Status {
    if (step.chain.size() > max) return Err("too many redirects");
    return {};
  };
}

RedirectPolicy limited_https_redirects(std::size_t max) {
  return [max](const RedirectStep& step) -> Status {
    if (step.chain.size() > max) return Err("too many redirects");
    // Compares against the current URL, the last of the chain. For example, http, then https, then
    // http is refused at the second redirect.
    if (!step.chain.empty() && step.chain.back().scheme() == "https" &&
        step.target.scheme() != "https")
      return Err("redirect from https to http refused");
    return {};
  };
}

// Errors not tagged under this file's domain give no kind.
std::optional<ErrorKind> kind(const Error& error) {
  if (auto code = error.tag_code(kTagDomain)) return static_cast<ErrorKind>(*code);
  return std::nullopt;
}

Result<Client> Client::create(ClientOptions options) {
  if (CURLcode code = global_init(); code != CURLE_OK) {
    return builder_failure(Error(curl_easy_strerror(code)));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // TLS support is required, because peer checks and the SSL-context callback depend on it.
  if ((info->features & CURL_VERSION_SSL) == 0) {
    return builder_failure(Error("libcurl was built without TLS"));
  }
  // Clients without extra authorities share the system's store.
  static const std::shared_ptr<const TrustStore> shared_system(&system_trust(),
                                                               [](const TrustStore*) {});
  // Clients without an extra authority file share the one system store, so it is loaded only once
  // per process.
  std::shared_ptr<const TrustStore> trust = shared_system;
  if (options.extra_ca_file) {
    // A failed load of the extra file fails creation with the Builder kind.
    QXR_TRY(trust, trust_with(*options.extra_ca_file));
  }
  return Client(std::move(options), std::move(trust));
}

Result<Response> Client::send(const Request& request) const {
  // A Sink with both pointers null buffers the whole body into the response.
  return Sender(options_, trust_.get()).send(request, Sink{});
}

Result<Response> Client::send_streaming(
    const Request& request, const std::function<Status(const Response&)>& on_head,
    const std::function<Status(std::string_view)>& on_chunk) const {
  // Passes pointers to the caller's functions, which stay alive for the whole call.
  return Sender(options_, trust_.get()).send(request, Sink{&on_head, &on_chunk});
}

}  // namespace qxr::http
