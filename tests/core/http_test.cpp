/*
 * Tests the qxr::http client against local servers from the https_server fixture: reason phrases,
 * request heads and bodies, streamed responses, connect, read and total timeouts, cancelling,
 * redirect policy and method rewriting, credentials on redirects, certificate checks, requests
 * that cannot be built, refused connections, sharing one client across threads, and the body size
 * bound. The HttpTest fixture registers an echo handler, which answers with the request as the
 * server saw it in JSON, and a redirect handler whose status and Location come from the query.
 * header_of and body_json read that echo back. Errors are checked through kind(), message() and
 * chain(), whose first entry is the outer message and whose last is the innermost cause. Handlers
 * that must stall wait on a Gate, which TearDown opens.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/https_server.h"
#include "fixtures/temp_dir.h"
#include "fixtures/time_scale.h"

namespace qxr::http {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
using std::chrono::milliseconds;

// Lets a server handler wait until the test is over (or a bound passes).
class Gate {
 public:
  // The flag is set under the lock, so a waiter cannot miss it between checking and sleeping.
  // Nothing resets it, so once opened every later wait returns at once.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns when the gate opens or when the bound passes (3 s on a quiet machine), whichever comes
  // first, and does not say which. The predicate also covers an open() that came before the wait.
  void wait(milliseconds bound = testing::scaled(milliseconds(3000))) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Starts false and is never reset.
  bool open_ = false;
};

// The request as the server saw it, as JSON; also "X-Method" for HEAD.
void echo(const httplib::Request& req, httplib::Response& res) {
  // The request headers can hold a name more than once; assigning by name keeps only the last
  // value in the JSON.
  json headers = json::object();
  for (const auto& [name, value] : req.headers) headers[name] = value;
  json files = json::array();
  // Multipart parts reach the handler in req.files, not in the body; each becomes one object, so
  // tests can compare parts field by field.
  for (const auto& [key, f] : req.files) {
    files.push_back({{"name", f.name},
                     {"filename", f.filename},
                     {"content_type", f.content_type},
                     {"content", f.content}});
  }
  // When parts are present the body is reported empty, so multipart cases compare "files" and all
  // other cases compare "body".
  json out = {{"method", req.method},
              {"path", req.path},
              {"headers", headers},
              {"body", req.files.empty() ? req.body : ""},
              {"files", files}};
  // A HEAD answer has no body to echo, so this header is the only way the redirect test can see
  // which method reached the server.
  res.set_header("X-Method", req.method);
  res.set_content(out.dump(), "application/json");
}

// HEAD is not registered; the HEAD case in the redirect test relies on the server answering HEAD
// through these handlers.
void on_every_method(httplib::Server& s, const std::string& pattern, httplib::Server::Handler h) {
  s.Get(pattern, h);
  s.Post(pattern, h);
  s.Put(pattern, h);
  s.Patch(pattern, h);
  s.Delete(pattern, h);
}

std::string header_of(const json& echoed, const std::string& name) {
  const json& h = echoed.at("headers");
  return h.contains(name) ? h.at(name).get<std::string>() : "<none>";
}

// With plain = true the fixture runs a TLS server and a plain HTTP one. Echo is registered on
// both, redirect only on the TLS server.
class HttpTest : public ::testing::Test {
 protected:
  HttpTest() : server_(testing::HttpsServer::Options{.plain = true}) {
    on_every_method(server_.server(), "/echo", echo);
    on_every_method(server_.plain_server(), "/echo", echo);
    // /redirect?status=N&to=LOCATION answers N with that Location.
    auto redirect = [](const httplib::Request& req, httplib::Response& res) {
      // stoi throws on a missing or non-numeric status. The tests build these URLs through
      // redirect_path, which always passes a number.
      res.status = std::stoi(req.get_param_value("status"));
      res.set_header("Location", req.get_param_value("to"));
      // Marks redirect responses, so a test can check that only the headers of the final response
      // reach the caller.
      res.set_header("X-Hop", "yes");
      res.set_content("moved", "text/plain");
    };
    on_every_method(server_.server(), "/redirect", redirect);
  }
  // Wakes every handler still blocked on the gate, so it can return before server_ shuts down
  // instead of waiting out the gate's bound.
  void TearDown() override { gate_.open(); }

  // Every client trusts the fixture's own authority. Options come in by value, so a caller's
  // timeouts, redirect policy or bound are kept and only the CA file is added.
  Client client(ClientOptions options = {}) {
    options.extra_ca_file = server_.ca_file();
    auto c = Client::create(std::move(options));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  // Throws if the body is not JSON. It is only used on answers from the echo handler.
  static json body_json(const Response& r) { return json::parse(r.body); }

  Gate gate_;  // before the server: handlers may wait on it until TearDown
  testing::HttpsServer server_;
};

// Percent-encodes a value for a query string. A Location that holds its own '?' and '&' then stays
// one value of "to".
std::string encode(std::string_view s) {
  return httplib::detail::encode_query_param(std::string(s));
}

// Known codes get their number and reason phrase. Unassigned or unnamed codes such as 306, 418 and
// 599, and numbers outside the range such as 99, get the bare number.
TEST(HttpStatusText, StandardReasonPhrases) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {226, "226 IM Used"},
      {301, "301 Moved Permanently"},
      {306, "306"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {407, "407 Proxy Authentication Required"},
      {413, "413 Content Too Large"},
      {418, "418"},
      {422, "422 Unprocessable Content"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {510, "510 Not Extended"},
      {511, "511 Network Authentication Required"},
      {599, "599"},
      {99, "99"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
  // The member function on Response gives the same text as the free function.
  Response r;
  r.status = 503;
  EXPECT_EQ(r.status_text(), "503 Service Unavailable");
}

TEST_F(HttpTest, StatusHeadersAndBodyOfTheResponse) {
  // The regex captures the digits, so one handler can answer any status and echo it in the body.
  server_.server().Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("X-Answer", "42");
    res.set_content("status " + std::string(req.matches[1]), "text/plain");
  });
  Client c = client();
  // For these statuses is_success holds just below 300. Header lookup ignores case, since
  // "x-answer" finds "X-Answer", and a missing header gives an empty optional.
  for (int status : {200, 201, 404, 418, 500, 503}) {
    auto r = c.send({.url = server_.url("/status/" + std::to_string(status))});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->status_text(), status_text(status));
    EXPECT_EQ(r->is_success(), status < 300);
    EXPECT_EQ(r->header("x-answer"), "42");
    EXPECT_EQ(r->header("Content-Type"), "text/plain");
    EXPECT_FALSE(r->header("X-Missing"));
    EXPECT_EQ(r->body, "status " + std::to_string(status));
    // With no redirect the final URL is the requested one, unchanged.
    EXPECT_EQ(r->final_url, server_.url("/status/" + std::to_string(status)));
  }
}

TEST_F(HttpTest, SendsMethodHeadersAndUserAgent) {
  // A DELETE with a custom header. The echo shows the method, the header, the client's default
  // User-Agent, and that no Expect header was added.
  auto r = client().send({.method = "DELETE",
                          .url = server_.url("/echo"),
                          .headers = {{"Authorization", "Bearer t0k"}}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  json seen = body_json(*r);
  EXPECT_EQ(seen["method"], "DELETE");
  EXPECT_EQ(header_of(seen, "Authorization"), "Bearer t0k");
  EXPECT_EQ(header_of(seen, "User-Agent"), "QuorvellaAI/2.4.1");
  EXPECT_EQ(header_of(seen, "Expect"), "<none>");

  // A request's own User-Agent wins over the client's.
  r = client().send({.url = server_.url("/echo"), .headers = {{"User-Agent", "probe/1"}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(header_of(body_json(*r), "User-Agent"), "probe/1");
}

// A stream body that hands out `data` in pieces of at most `piece` bytes.
StreamBody stream_of(std::string data, std::size_t piece, bool known_length) {
  auto offset = std::make_shared<std::size_t>(0);
  auto bytes = std::make_shared<std::string>(std::move(data));
  StreamBody body;
  body.read = [=](char* buffer, std::size_t size) -> Result<std::size_t> {
    // The smallest of the buffer's room, the piece cap and what is left. When offset reaches the
    // end this is 0, and memcpy copies nothing.
    std::size_t n = std::min({size, piece, bytes->size() - *offset});
    std::memcpy(buffer, bytes->data() + *offset, n);
    *offset += n;
    return n;
  };
  // The length is set only when known. Without it the client cannot send Content-Length, and the
  // echo is expected to show chunked transfer encoding instead.
  if (known_length) body.length = bytes->size();
  body.content_type = "application/octet-stream";
  return body;
}

TEST_F(HttpTest, SendsBodiesFromMemoryAndStreams) {
  // 300000 bytes cycling from 'a' to 'z', so a lost, doubled or reordered piece changes the
  // content the echo reports.
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string method;
    // Uses the same type the request takes, so a case can hold a string, std::monostate for no
    // body, or a stream.
    decltype(Request::body) body;
    Headers headers;
    std::string expect_body, expect_type, expect_length, expect_encoding;
  };
  std::vector<Case> cases;
  cases.push_back({"memory json",
                   "POST",
                   std::string(R"({"a":1})"),
                   {{"Content-Type", "application/json"}},
                   R"({"a":1})",
                   "application/json",
                   "7",
                   "<none>"});
  cases.push_back(
      {"memory without type", "PUT", std::string("raw"), {}, "raw", "<none>", "3", "<none>"});
  cases.push_back(
      {"large memory", "POST", big, {}, big, "<none>", std::to_string(big.size()), "<none>"});
  // A POST with no body still sends Content-Length 0 and no Content-Type.
  cases.push_back({"no body", "POST", std::monostate{}, {}, "", "<none>", "0", "<none>"});
  cases.push_back({"stream, known length",
                   "PUT",
                   stream_of(big, 7000, true),
                   {},
                   big,
                   "application/octet-stream",
                   std::to_string(big.size()),
                   "<none>"});
  cases.push_back({"stream, unknown length",
                   "POST",
                   stream_of(big, 5000, false),
                   {},
                   big,
                   "application/octet-stream",
                   "<none>",
                   "chunked"});
  Client c = client();
  // Stream bodies share their read position across copies, so each case can be sent only once; the
  // loop must not run twice over the same cases.
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.send(
        {.method = k.method, .url = server_.url("/echo"), .headers = k.headers, .body = k.body});
    ASSERT_TRUE(r.ok()) << r.error().message();
    json seen = body_json(*r);
    EXPECT_EQ(seen["method"], k.method);
    // Compares without gtest printing both values, which would be 300 KB each for the large cases.
    EXPECT_TRUE(seen["body"] == k.expect_body);
    EXPECT_EQ(header_of(seen, "Content-Type"), k.expect_type);
    EXPECT_EQ(header_of(seen, "Content-Length"), k.expect_length);
    EXPECT_EQ(header_of(seen, "Transfer-Encoding"), k.expect_encoding);
  }
}

TEST_F(HttpTest, SendsMultipartFormsWithFilesFromDisk) {
  testing::TempDir dir;
  // 100003 bytes ending in "end", so an upload that is cut short or padded fails the comparison.
  std::string file_bytes(100'000, 'w');
  file_bytes += "end";
  // The temporary stream is flushed and closed at the end of this statement, before send reads the
  // file.
  std::ofstream(dir / "take.wav", std::ios::binary) << file_bytes;
  Multipart form;
  // A part's data is either bytes held in memory or a filesystem path that the client reads when
  // sending.
  form.parts.push_back({.name = "title", .data = std::string("Weekly sync")});
  form.parts.push_back({.name = "file",
                        .filename = "recording.wav",
                        .content_type = "audio/wav",
                        .data = dir / "take.wav"});
  form.parts.push_back({.name = "meta",
                        .filename = "meta.json",
                        .content_type = "application/json",
                        .data = std::string("{}")});
  auto r = client().send({.method = "POST", .url = server_.url("/echo"), .body = form});
  ASSERT_TRUE(r.ok()) << r.error().message();
  json seen = body_json(*r);
  EXPECT_THAT(header_of(seen, "Content-Type"), HasSubstr("multipart/form-data; boundary="));
  std::map<std::string, json> parts;
  // Parts are keyed by name. The three names differ, so a size of 3 shows that none was lost or
  // merged.
  for (const json& f : seen["files"]) parts[f["name"]] = f;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts["title"]["content"], "Weekly sync");
  // A part given no filename or content type reaches the server with empty ones.
  EXPECT_EQ(parts["title"]["filename"], "");
  EXPECT_EQ(parts["title"]["content_type"], "");
  EXPECT_EQ(parts["file"]["filename"], "recording.wav");
  EXPECT_EQ(parts["file"]["content_type"], "audio/wav");
  EXPECT_TRUE(parts["file"]["content"] == file_bytes);
  EXPECT_EQ(parts["meta"]["filename"], "meta.json");
  EXPECT_EQ(parts["meta"]["content"], "{}");

  // A file part that cannot be read fails before anything is sent.
  form.parts[1].data = dir / "missing.wav";
  r = client().send({.method = "POST", .url = server_.url("/echo"), .body = form});
  ASSERT_FALSE(r.ok());
  // The failure is classed as a body error, and the innermost cause carries the system's text for
  // the missing file.
  EXPECT_EQ(kind(r.error()), ErrorKind::Body);
  EXPECT_THAT(r.error().chain().back(), HasSubstr("No such file or directory"));
}

TEST_F(HttpTest, BodyStreamFailureFailsTheRequest) {
  StreamBody body;
  // Every read fails. The chain then holds the client's fixed outer message with the URL, followed
  // by the reader's own message.
  body.read = [](char*, std::size_t) -> Result<std::size_t> { return Err("disk went away"); };
  auto r = client().send({.method = "POST", .url = server_.url("/echo"), .body = body});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind(r.error()), ErrorKind::Body);
  EXPECT_THAT(r.error().chain(),
              ElementsAre("error sending request body for url (" + server_.url("/echo") + ")",
                          "disk went away"));
}

// Serves `pieces` as a chunked body, waiting `pause` before each piece after
// the first; a pause of zero waits on `gate` instead.
void serve_pieces(httplib::Server& s, const std::string& path, std::vector<std::string> pieces,
                  milliseconds pause, Gate* gate = nullptr) {
  // The handler captures pieces by value, so they outlive this call. Each request builds a new
  // provider whose counter i starts at 0.
  s.Get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kind", "pieces");
    res.set_chunked_content_provider(
        "text/plain", [=, i = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          // After the last piece, done() ends the chunked body; returning true keeps the provider
          // from reporting a failure.
          if (i == pieces.size()) {
            sink.done();
            return true;
          }
          // The first piece goes out with no wait, so the head and some data always arrive
          // together. When a gate is given it replaces the pause.
          if (i > 0 && gate != nullptr) gate->wait();
          if (i > 0 && gate == nullptr) std::this_thread::sleep_for(pause);
          const std::string& p = pieces[i++];
          // write returns false once the client has gone away, which stops the provider.
          return sink.write(p.data(), p.size());
        });
  });
}

TEST_F(HttpTest, StreamsTheBodyInChunks) {
  // Three pieces sent 20 ms apart, so they are likely to arrive in separate reads.
  serve_pieces(server_.server(), "/pieces", {"alpha-", "beta-", "gamma"}, milliseconds(20));
  std::vector<std::string> events;
  std::string joined;
  // Through a redirect: only the final response reaches the callbacks.
  auto r = client().send_streaming(
      {.url = server_.url("/redirect?status=302&to=/pieces")},
      [&](const Response& head) -> Status {
        // Records the head's status and X-Kind. The 302 hop reaches the client first, and it must
        // not appear here.
        events.push_back("head " + std::to_string(head.status) + " " +
                         std::string(head.header("X-Kind").value_or("")));
        return {};
      },
      [&](std::string_view chunk) -> Status {
        // Consecutive chunks collapse into one event, so the expectation holds however the
        // transport splits or joins the pieces.
        if (events.back() != "chunk") events.push_back("chunk");
        joined += chunk;
        return {};
      });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(events, ElementsAre("head 200 pieces", "chunk"));
  EXPECT_EQ(joined, "alpha-beta-gamma");
  // The body was handed to the callback, so the returned response keeps only its status, headers
  // and final URL.
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("X-Kind"), "pieces");
  EXPECT_EQ(r->final_url, server_.url("/pieces"));

  // An error from a callback stops the transfer.
  for (bool fail_head : {true, false}) {
    int chunks = 0;
    r = client().send_streaming(
        {.url = server_.url("/pieces")},
        [&](const Response&) -> Status {
          if (fail_head) return Err("not wanted");
          return {};
        },
        [&](std::string_view) -> Status {
          ++chunks;
          return Err("disk full");
        });
    ASSERT_FALSE(r.ok());
    // Both failures are classed as body errors, and the callback's own message is the innermost
    // cause.
    EXPECT_EQ(kind(r.error()), ErrorKind::Body);
    EXPECT_EQ(r.error().chain().back(), fail_head ? "not wanted" : "disk full");
    EXPECT_EQ(chunks, fail_head ? 0 : 1);
  }
}

// A listening socket on 127.0.0.1 that never accepts.
class SilentListener {
 public:
  // With `fill_backlog`, connections are queued until the kernel drops new
  // ones, so that a TCP connection never completes; without it, TCP
  // completes and the peer never says a word.
  explicit SilentListener(bool fill_backlog) {
    // The address is left at port 0, so the kernel picks a free port; getsockname reads it back
    // afterwards.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 lets the kernel queue only a few pending connections before it drops new
    // ones.
    EXPECT_EQ(::listen(fd_, fill_backlog ? 0 : 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Up to 64 non-blocking connects, each given 100 ms to become writable, meaning it completed.
    // The first one still pending after that shows the queue is full. Every filler stays open
    // until the destructor, so the queue stays full for the test.
    for (int i = 0; fill_backlog && i < 64; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 100) == 0) break;  // this one hangs: the queue is full
    }
  }
  // The fillers are closed first, then the listener itself.
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  // The URL is https even though nothing here speaks TLS. Without the filled backlog, TCP
  // completes and the client then waits for a handshake answer that never comes.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// One connect timeout covers both stages: TCP that never completes, and a TLS handshake that is
// never answered.
TEST_F(HttpTest, ConnectTimeoutCoversTcpAndTls) {
  for (bool fill_backlog : {true, false}) {
    SCOPED_TRACE(fill_backlog ? "TCP never completes" : "TLS never answers");
    SilentListener listener(fill_backlog);
    auto start = std::chrono::steady_clock::now();
    auto r = client({.timeouts = {.connect = milliseconds(300)}}).send({.url = listener.url()});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind(r.error()), ErrorKind::Timeout);
    EXPECT_EQ(r.error().message(), "error sending request for url (" + listener.url() + ")");
    // chain[1] is the transport's own reason, whose wording differs between the two stages, hence
    // the regex.
    EXPECT_THAT(r.error().chain()[1], ContainsRegex("[Tt]ime(out| out)"));
    // The lower bound allows for timer coarseness below 300 ms. The upper bound leaves 4.7 s of
    // scaled slack, 5 s in all on a quiet machine.
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, milliseconds(300) + testing::scaled(milliseconds(4700)));
  }
}

TEST_F(HttpTest, ReadTimeoutFailsAStalledTransferOnly) {
  // Holds the whole response back until the gate opens or its bound passes, so the client gets no
  // head at all.
  server_.server().Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
    gate_.wait();
    res.set_content("late", "text/plain");
  });
  // Sends "first" together with the head, then waits on the gate before "never", so the stall
  // comes in the middle of the body.
  serve_pieces(server_.server(), "/stall-body", {"first", "never"}, milliseconds(0), &gate_);
  serve_pieces(server_.server(), "/steady", {"a", "b", "c", "d", "e", "f"}, milliseconds(100));
  // Long enough for the head of the stalled body to come first on a slow
  // machine.
  Client c = client({.timeouts = {.read = testing::scaled(milliseconds(300))}});

  // The error message names the stage: a stalled head fails while sending the request, a stalled
  // body fails while reading it.
  struct Case {
    const char* path;
    const char* message;
  } stalls[] = {{"/stall-head", "error sending request for url"},
                {"/stall-body", "error reading response body for url"}};
  for (const auto& k : stalls) {
    SCOPED_TRACE(k.path);
    auto r = c.send({.url = server_.url(k.path)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind(r.error()), ErrorKind::Timeout);
    EXPECT_EQ(r.error().message(), std::string(k.message) + " (" + server_.url(k.path) + ")");
    EXPECT_THAT(r.error().chain()[1], HasSubstr("read timeout"));
  }
  // Data every 100 ms keeps a read timeout of 100 ms and a slack (300 ms on
  // a quiet machine) from firing, though the whole transfer takes longer.
  auto r = c.send({.url = server_.url("/steady"),
                   .timeouts = {.read = milliseconds(100) + testing::scaled(milliseconds(200))}});
  // Here the gaps stay shorter than the read limit, so the request succeeds even though the whole
  // transfer takes longer than that limit.
  ASSERT_TRUE(r.ok()) << r.error().chain().back();
  EXPECT_EQ(r->body, "abcdef");

  // The request's own limit wins over the client's.
  r = c.send({.url = server_.url("/steady"), .timeouts = {.read = milliseconds(50)}});
  // 50 ms is shorter than the 100 ms gap between pieces, so this request fails where the client's
  // own 300 ms would not.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind(r.error()), ErrorKind::Timeout);
}

TEST_F(HttpTest, TotalTimeoutEndsATransferThatKeepsGoing) {
  // 40 pieces sent 50 ms apart take about 2 s in all. The 200 ms read limit never fires, because
  // data keeps coming, so only the 300 ms total limit can stop the transfer.
  serve_pieces(server_.server(), "/slow", std::vector<std::string>(40, "x"), milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  auto r = client().send({.url = server_.url("/slow"),
                          .timeouts = {.total = milliseconds(300), .read = milliseconds(200)}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind(r.error()), ErrorKind::Timeout);
  EXPECT_THAT(r.error().chain()[1], HasSubstr("timed out"));
  EXPECT_GE(took, milliseconds(250));
  // The lower bound shows the transfer ran until the total limit, not that it failed at once.
  EXPECT_LT(took, milliseconds(300) + testing::scaled(milliseconds(1200)));
}

TEST_F(HttpTest, CancelledRequestStopsBeforeOrAfterTheHead) {
  // Before the head: the server holds the answer back. After it: the body
  // keeps coming in pieces, for well beyond the cancel (both stretch with
  // the suite's factor, so that the head comes first on a slow machine).
  server_.server().Get("/held", [this](const httplib::Request&, httplib::Response& res) {
    gate_.wait();
    res.set_content("late", "text/plain");
  });
  // The cancel predicate turns true 200 ms after the start, scaled by the suite's factor.
  const auto cancel_after = testing::scaled(milliseconds(200));
  // 100 pieces at a factor of 1, sent 30 ms apart, make about 3 s of body, far past the cancel.
  // The count is rounded up with the factor so that a slow machine gets more pieces.
  const auto pieces = static_cast<std::size_t>(std::ceil(100 * testing::time_scale()));
  serve_pieces(server_.server(), "/pieces", std::vector<std::string>(pieces, "x"),
               milliseconds(30));
  struct Case {
    std::string path;
    ErrorKind kind;
  };
  // Cancelling before the head is classed as a request error, cancelling during the body as a body
  // error; both end in "request cancelled".
  for (const Case& c : {Case{"/held", ErrorKind::Request}, Case{"/pieces", ErrorKind::Body}}) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    // The client polls this predicate; start is captured by value, so each case measures from its
    // own start.
    auto r = client().send({.url = server_.url(c.path), .cancelled = [start, cancel_after] {
                              return std::chrono::steady_clock::now() - start > cancel_after;
                            }});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind(r.error()), c.kind);
    EXPECT_EQ(r.error().chain().back(), "request cancelled");
    // The bound lies below the held handler's 3 s gate bound, so passing it shows that cancelling
    // stopped the wait.
    EXPECT_LT(took, cancel_after + testing::scaled(milliseconds(800)));
  }
}

// A redirect URL on the test server: answers `status` with Location `to`.
std::string redirect_path(int status, std::string_view to) {
  // `to` is encoded, so that a full URL with its own query stays one parameter.
  return "/redirect?status=" + std::to_string(status) + "&to=" + encode(to);
}

TEST_F(HttpTest, PolicySeesEveryHopWithTheChain) {
  struct Seen {
    std::string target;
    std::vector<std::string> chain;
    int status;
  };
  std::vector<Seen> seen;
  // Records each hop's target, the URLs already visited, and the redirect status. Returning an
  // empty status lets the client follow the hop.
  auto policy = [&](const RedirectStep& step) -> Status {
    Seen s{step.target.href(), {}, step.status};
    for (const url::Url& u : step.chain) s.chain.push_back(u.href());
    seen.push_back(s);
    return {};
  };
  // 127.0.0.1 -(302, relative)-> 127.0.0.1 -(301, absolute)-> localhost -> /echo
  std::string last = server_.localhost_url("/echo");
  std::string second = redirect_path(301, last);
  std::string first = redirect_path(302, second.substr(1));  // "redirect?..." relative
  auto r = client({.redirects = policy}).send({.url = server_.url(first)});
  ASSERT_TRUE(r.ok()) << r.error().chain().back();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->final_url, last);
  EXPECT_FALSE(r->header("X-Hop"));  // headers of the final response only
  EXPECT_EQ(body_json(*r)["path"], "/echo");
  // One policy call per hop. The chain lists the URLs visited before that hop and grows by one
  // each time.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, server_.url(second));
  EXPECT_THAT(seen[0].chain, ElementsAre(server_.url(first)));
  EXPECT_EQ(seen[0].status, 302);
  EXPECT_EQ(seen[1].target, last);
  EXPECT_THAT(seen[1].chain, ElementsAre(server_.url(first), server_.url(second)));
  EXPECT_EQ(seen[1].status, 301);
}

TEST_F(HttpTest, PolicyStopsOrDeclinesRedirects) {
  std::atomic<int> hits = 0;
  // Always answers 302 pointing at itself; hits counts every request that reaches the handler.
  server_.server().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  std::string url = server_.url("/loop");

  // With a limit of 2, the first request and two followed hops make 3 hits. The third redirect is
  // refused with "too many redirects".
  auto r = client({.redirects = limited_redirects(2)}).send({.url = url});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind(r.error()), ErrorKind::Redirect);
  EXPECT_THAT(r.error().chain(),
              ElementsAre("error following redirect for url (" + url + ")", "too many redirects"));
  EXPECT_EQ(hits, 3);

  // A policy's own error becomes the innermost cause, and the failure is classed as a redirect
  // error.
  auto refuse = [](const RedirectStep&) -> Status { return Err("not on the list"); };
  r = client({.redirects = refuse}).send({.url = url});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind(r.error()), ErrorKind::Redirect);
  EXPECT_EQ(r.error().chain().back(), "not on the list");
  // Wrapping an error in a new message keeps its kind.
  EXPECT_EQ(kind(r.error().wrap("Download request failed: " + r.error().message())),
            ErrorKind::Redirect);

  // Without a policy, the redirect is the answer.
  r = client({.redirects = no_redirects()}).send({.url = server_.url(redirect_path(307, "/x"))});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->header("Location"), "/x");
  EXPECT_EQ(r->body, "moved");

  // A Location that is no URL leaves the redirect as the answer.
  r = client().send({.url = server_.url(redirect_path(302, "https://[bad/"))});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);

  // Only http and https targets are followed.
  r = client().send({.url = server_.url(redirect_path(302, "ftp://127.0.0.1/file"))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind(r.error()), ErrorKind::Redirect);
  EXPECT_EQ(r.error().chain().back(), "URL scheme is not allowed");
}

TEST_F(HttpTest, RedirectsRewriteTheMethodAsBrowsersDo) {
  // In this table 301 and 302 turn POST into GET and drop the body, 302 keeps PUT, and 303 turns
  // anything but HEAD into GET. 307 and 308 keep both method and body.
  struct Case {
    std::string method;
    int status;
    std::string method_after;
    bool body_kept;
  } cases[] = {
      {"POST", 301, "GET", false},  {"POST", 302, "GET", false}, {"PUT", 302, "PUT", true},
      {"POST", 303, "GET", false},  {"PUT", 303, "GET", false},  {"DELETE", 303, "GET", false},
      {"HEAD", 303, "HEAD", false}, {"POST", 307, "POST", true}, {"PUT", 308, "PUT", true},
      {"GET", 301, "GET", false},
  };
  Client c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + std::to_string(k.status));
    Request req{.method = k.method, .url = server_.url(redirect_path(k.status, "/echo"))};
    // Only methods that carry a body get one, with a Content-Type. When the body is dropped, its
    // Content-Type goes too.
    if (k.method != "GET" && k.method != "HEAD") {
      req.headers = {{"Content-Type", "text/plain"}};
      req.body = std::string("payload");
    }
    auto r = c.send(req);
    ASSERT_TRUE(r.ok()) << r.error().chain().back();
    // X-Method shows which method the final request used, even for HEAD.
    EXPECT_EQ(r->header("X-Method"), k.method_after);
    // A HEAD answer has no body to parse.
    if (k.method == "HEAD") continue;
    json seen = body_json(*r);
    EXPECT_EQ(seen["body"], k.body_kept ? "payload" : "");
    EXPECT_EQ(header_of(seen, "Content-Type"), k.body_kept ? "text/plain" : "<none>");
  }

  // A stream cannot be sent twice; 303 does not need it again.
  auto r = c.send({.method = "POST",
                   .url = server_.url(redirect_path(307, "/echo")),
                   .body = stream_of("data", 4, true)});
  // A 307 must repeat a streamed body, which has already been read, so the redirect fails.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind(r.error()), ErrorKind::Redirect);
  EXPECT_THAT(r.error().chain().back(), HasSubstr("cannot be sent again"));
  r = c.send({.method = "POST",
              .url = server_.url(redirect_path(303, "/echo")),
              .body = stream_of("data", 4, true)});
  // A 303 switches to GET and sends no body, so the stream is not needed again.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->header("X-Method"), "GET");
}

TEST_F(HttpTest, CredentialsStayOnTheirOrigin) {
  struct Case {
    const char* name;
    std::string target;
    bool kept;
  } cases[] = {
      {"same origin", server_.url("/echo"), true},
      {"other host", server_.localhost_url("/echo"), false},
      {"other scheme and port", server_.plain_url("/echo"), false},
  };
  Client c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Two hops: the first stays on the origin, the second goes to the target.
    std::string hop2 = redirect_path(307, k.target);
    // Authorization and Cookie must survive only while every hop stays on the starting origin.
    // Other headers go on to every hop.
    auto r = c.send(
        {.url = server_.url(redirect_path(302, server_.url(hop2))),
         .headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Other", "kept"}}});
    ASSERT_TRUE(r.ok()) << r.error().chain().back();
    json seen = body_json(*r);
    EXPECT_EQ(header_of(seen, "Authorization"), k.kept ? "Bearer secret" : "<none>");
    EXPECT_EQ(header_of(seen, "Cookie"), k.kept ? "s=1" : "<none>");
    EXPECT_EQ(header_of(seen, "X-Other"), "kept");
  }
}

TEST_F(HttpTest, CertificatesAreVerified) {
  // A second server with its own authority, which the fixture's CA did not sign.
  testing::HttpsServer other;
  other.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  // Neither the system's authorities nor our test authority signed it.
  for (bool with_test_ca : {false, true}) {
    ClientOptions options;
    if (with_test_ca) options.extra_ca_file = server_.ca_file();
    auto c = Client::create(options);
    ASSERT_TRUE(c.ok());
    auto r = c->send({.url = other.url("/")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind(r.error()), ErrorKind::Connect);
    EXPECT_EQ(r.error().message(), "error sending request for url (" + other.url("/") + ")");
    // chain[1] is the transport's reason, which names the certificate.
    EXPECT_THAT(r.error().chain()[1], HasSubstr("certificate"));
  }
  // Its own authority is trusted, by address and by name.
  auto c = Client::create({.extra_ca_file = other.ca_file()});
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->send({.url = other.url("/")}).ok());
  // Trust covers the server both by IP address and by the name localhost.
  EXPECT_TRUE(c->send({.url = other.localhost_url("/")}).ok());
}

TEST_F(HttpTest, PlainHttpWorks) {
  // A string literal body sent over plain HTTP. The CA that client() adds has no effect here.
  auto r = client().send({.method = "POST", .url = server_.plain_url("/echo"), .body = "hi"});
  ASSERT_TRUE(r.ok()) << r.error().chain().back();
  EXPECT_EQ(body_json(*r)["body"], "hi");
  EXPECT_EQ(r->final_url, server_.plain_url("/echo"));
}

// Each of these cases fails before any connection, as a builder error whose outer message repeats
// the URL as given.
TEST_F(HttpTest, RequestsThatCannotBeMade) {
  struct Case {
    const char* name;
    Request request;
    const char* cause;
  } cases[] = {
      {"not a URL", {.url = "not a url"}, ""},
      {"other scheme", {.url = "ftp://127.0.0.1/x"}, "URL scheme is not allowed"},
      {"header with a line break",
       {.url = server_.url("/echo"), .headers = {{"X-A", "1\r\nX-B: 2"}}},
       "invalid HTTP header value"},
      {"bad header name",
       {.url = server_.url("/echo"), .headers = {{"X A", "1"}}},
       "invalid HTTP header name"},
      {"bad method", {.method = "GE T", .url = server_.url("/echo")}, "invalid HTTP method"},
  };
  Client c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.send(k.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind(r.error()), ErrorKind::Builder);
    EXPECT_EQ(r.error().message(), "builder error for url (" + k.request.url + ")");
    // An empty cause skips this check; only the kind and outer message are checked for "not a
    // URL".
    if (*k.cause != '\0') {
      EXPECT_EQ(r.error().chain().back(), k.cause);
    }
  }

  // A CA file that cannot be read fails at create time, not on the first request. The chain ends
  // in the OS error for the missing file.
  auto missing = Client::create({.extra_ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(kind(missing.error()), ErrorKind::Builder);
  EXPECT_THAT(missing.error().chain().back(), HasSubstr("os error 2"));
}

TEST_F(HttpTest, RefusedConnectionNamesTheCause) {
  // A port with nothing listening: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // close() frees the port, so nothing listens there and the connect is refused, unless another
  // process takes the port in the meantime.
  std::string target = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto r = client().send({.url = target});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind(r.error()), ErrorKind::Connect);
  auto chain = r.error().chain();
  // Three links: the client's outer message, the transport's reason, and the OS error.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "error sending request for url (" + target + ")");
  EXPECT_THAT(chain[1], HasSubstr("Couldn't connect to server"));
  EXPECT_EQ(chain[2], "Connection refused (os error 111)");
}

// 4 threads send 5 requests each, 20 in all, through one client. Each body "t/i" is unique, so an
// answer that went to the wrong request would not be counted.
TEST_F(HttpTest, OneClientServesManyThreads) {
  Client c = client();
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        auto r = c.send({.method = "POST", .url = server_.url("/echo"), .body = body});
        if (r.ok() && body_json(*r)["body"] == body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 20);
}

// Past max_body_bytes the transfer stops: send() keeps the first bytes and
// says so, send_streaming fails after handing on the bytes within the bound.
TEST(HttpClient, ReadsABodyOnlyUpToItsBound) {
  testing::HttpsServer server;
  // 64 MiB with status 500, which shows that the bound holds for error responses as well.
  constexpr std::size_t kLong = 64u << 20;
  server.server().Get("/long", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content_provider(kLong, "text/plain",
                             [](std::size_t, std::size_t left, httplib::DataSink& sink) {
                               // Pieces of at most 64 KiB; the last is cut to what is left.
                               std::string piece(std::min<std::size_t>(left, 65536), 'b');
                               return sink.write(piece.data(), piece.size());
                             });
  });
  server.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 's'), "text/plain");
  });
  // The bound is 1000 bytes.
  auto client = Client::create({.max_body_bytes = 1000, .extra_ca_file = server.ca_file()});
  ASSERT_TRUE(client);

  // A body of exactly 1000 bytes fits the bound, so it comes back whole and not marked as
  // truncated.
  auto exact = client->send({.url = server.url("/short")});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body, std::string(1000, 's'));
  EXPECT_FALSE(exact->body_truncated) << "a body of exactly the bound is whole";

  // send() still succeeds: the response keeps its status and the first 1000 bytes, and
  // body_truncated is set.
  auto cut = client->send({.url = server.url("/long")});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->status, 500);
  EXPECT_EQ(cut->body, std::string(1000, 'b'));
  EXPECT_TRUE(cut->body_truncated);

  std::string streamed;
  // The streaming path hands on exactly 1000 bytes, then fails as a body error whose cause names
  // the bound.
  auto failed = client->send_streaming(
      {.url = server.url("/long")}, [](const Response&) -> Status { return {}; },
      [&](std::string_view chunk) -> Status {
        streamed += chunk;
        return {};
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(kind(failed.error()), ErrorKind::Body);
  EXPECT_EQ(failed.error().cause()->message(), "the response body is longer than 1000 bytes");
  EXPECT_EQ(streamed, std::string(1000, 'b'));
}

}  // namespace
}  // namespace qxr::http
