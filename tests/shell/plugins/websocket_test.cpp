// The websocket plug-in against a libsoup websocket server on loopback:
// messages reach the page's event in the order they arrived, sends reach
// the server as asked (or fail), the close is reported once, a peer that
// never finishes a message is cut off, and a page leaving closes its
// connections.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "fixtures/drive.h"
#include "fixtures/loopback_peer.h"
#include "fixtures/threads.h"
#include "fixtures/time_scale.h"
#include "shell/plugins/plugin_runner.h"
#include "shell/plugins/websocket.h"
#include "shell/plugins/websocket_stream.h"

namespace qxr {
namespace {

using ::testing::HasSubstr;

// A websocket server on its own thread. On connecting it sends the value
// of the request's X-Token header and then "1" to "50"; it answers a text
// with the text upper-cased, binary data reversed, and "close" by closing
// with code 4000 and reason "bye".
class EchoServer {
 public:
  EchoServer() {
    std::mutex m;
    std::condition_variable cv;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(context_);
      server_ = soup_server_new(nullptr, nullptr);
      soup_server_add_websocket_handler(server_, "/ws", nullptr, nullptr, on_socket, this, nullptr);
      soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
      GSList* uris = soup_server_get_uris(server_);
      {
        std::lock_guard lock(m);
        port_ = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
        cv.notify_all();
      }
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      loop_ = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop_);
      for (auto* s : sockets_) g_object_unref(s);
      g_object_unref(server_);
      g_main_loop_unref(loop_);
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return port_ != 0; });
  }
  ~EchoServer() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_context_unref(context_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  // What the server received: each message's bytes, and the code and
  // reason of a Close, once one came (after the bound, whatever came).
  std::vector<std::string> received(std::size_t count,
                                    std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, testing::scaled(bound), [&] { return received_.size() >= count; });
    return received_;
  }
  std::optional<std::pair<int, std::string>> close(
      std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, testing::scaled(bound), [&] { return close_.has_value(); });
    return close_;
  }

 private:
  static void on_socket(SoupServer*, SoupServerMessage* msg, const char*,
                        SoupWebsocketConnection* socket, gpointer self) {
    auto* s = static_cast<EchoServer*>(self);
    s->sockets_.push_back(G_OBJECT(g_object_ref(socket)));
    const char* token =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "X-Token");
    soup_websocket_connection_send_text(socket, token == nullptr ? "(none)" : token);
    for (int i = 1; i <= 50; ++i)
      soup_websocket_connection_send_text(socket, std::to_string(i).c_str());
    g_signal_connect(socket, "message", G_CALLBACK(on_message), self);
    g_signal_connect(socket, "closing", G_CALLBACK(on_closing), self);
  }
  static void on_closing(SoupWebsocketConnection* socket, gpointer self) {
    auto* s = static_cast<EchoServer*>(self);
    const char* reason = soup_websocket_connection_get_close_data(socket);
    std::lock_guard lock(s->m_);
    s->close_ = std::pair(int(soup_websocket_connection_get_close_code(socket)),
                          std::string(reason == nullptr ? "" : reason));
    s->cv_.notify_all();
  }
  static void on_message(SoupWebsocketConnection* socket, gint type, GBytes* message,
                         gpointer self) {
    auto* s = static_cast<EchoServer*>(self);
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    std::string text(data, size);
    {
      std::lock_guard lock(s->m_);
      s->received_.push_back(text);
      s->cv_.notify_all();
    }
    if (type == SOUP_WEBSOCKET_DATA_TEXT) {
      if (text == "close") return soup_websocket_connection_close(socket, 4000, "bye");
      for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      soup_websocket_connection_send_text(socket, text.c_str());
    } else {
      std::string reversed(text.rbegin(), text.rend());
      soup_websocket_connection_send_binary(socket, reversed.data(), reversed.size());
    }
  }

  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  std::vector<GObject*> sockets_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;  // guards received_ and close_
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::optional<std::pair<int, std::string>> close_;
};

// A peer that answers the websocket handshake and then sends one text
// message in 1 MiB frames without ever finishing it, until the connection
// fails or `most` bytes went out. Counts what it sent.
class UnfinishedMessagePeer {
 public:
  static constexpr std::size_t kFrame = 1 << 20;

  explicit UnfinishedMessagePeer(std::size_t most) : most_(most) {
    listener_ = testing::listen_on_loopback(1, port_);
    if (listener_ < 0) ADD_FAILURE() << "no loopback listener";
    thread_ = std::thread([this] { serve(); });
  }
  ~UnfinishedMessagePeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  // Waits until the peer stopped sending; the bytes it sent.
  std::size_t sent(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return sent_;
  }
  // Waits until the client's end is gone; the code and reason of the Close
  // frame it sent first, if it sent one.
  std::optional<std::pair<int, std::string>> close_received(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!finished_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(m_);
    const std::string& f = from_client_;
    // A masked control frame: FIN and opcode 8, length, mask, payload.
    if (f.size() < 8 || static_cast<unsigned char>(f[0]) != 0x88) return std::nullopt;
    const std::size_t length = static_cast<unsigned char>(f[1]) & 0x7f;
    if ((static_cast<unsigned char>(f[1]) & 0x80) == 0 || length < 2 || f.size() < 6 + length)
      return std::nullopt;
    std::string payload = f.substr(6, length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= f[2 + i % 4];
    return std::pair(
        (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]),
        payload.substr(2));
  }

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      done_ = finished_ = true;
      return;
    }
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1)
      request.push_back(c);
    const std::string name = "Sec-WebSocket-Key: ";
    auto at = request.find(name);
    std::string key =
        at == std::string::npos
            ? ""
            : request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\n") +
                               "Upgrade: websocket\r\nConnection: Upgrade\r\n" +
                               "Sec-WebSocket-Accept: " + testing::websocket_accept(key) +
                               "\r\n\r\n";
    bool ok = write_all(fd, answer);
    std::string frame(10 + kFrame, 'a');
    frame[1] = 127;
    for (int i = 0; i < 8; ++i) frame[2 + i] = static_cast<char>((kFrame >> (8 * (7 - i))) & 0xff);
    for (std::size_t n = 0; ok && sent_ < most_; ++n) {
      frame[0] = n == 0 ? 0x01 : 0x00;  // text, then continuations; never FIN
      ok = write_all(fd, frame);
      if (ok) sent_ += frame.size();
    }
    done_ = true;
    // The client closes its end; a client that holds on is let go after
    // a while.
    pollfd p{fd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(10));
    char sink[4096];
    while (std::chrono::steady_clock::now() < until && ::poll(&p, 1, 100) >= 0) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fd, sink, sizeof sink);
      if (n <= 0) break;
      std::lock_guard lock(m_);
      from_client_.append(sink, static_cast<std::size_t>(n));
    }
    ::close(fd);
    finished_ = true;
  }
  static bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::size_t most_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> finished_{false};
  std::mutex m_;             // guards from_client_
  std::string from_client_;  // what the client sent after the handshake
  std::thread thread_;
};

class WebsocketPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { shell::plugins::register_websocket_plugin(runner_.table()); }
  Result<Json> call(const std::string& command, const Json& args) {
    return runner_.call("websocket", command, args);
  }
  std::vector<testing::RecordedEvent> events(std::size_t n) { return runner_.events().wait_for(n); }

  EchoServer server_;
  testing::PluginRunner runner_;
};

TEST_F(WebsocketPluginTest, MessagesArriveInOrderAndSendsReachTheServer) {
  auto id = call("connect", Json{{"url", server_.url()},
                                 {"event", "ws:1"},
                                 {"headers", Json::array({Json::array({"X-Token", "t0k"})})}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto got = events(51);
  ASSERT_EQ(got.size(), 51u);
  EXPECT_EQ(got[0].payload, (Json{{"type", "Text"}, {"data", "t0k"}}));
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(got[i].name, "ws:1");
    EXPECT_EQ(got[i].payload["data"], std::to_string(i));
  }
  ASSERT_TRUE(
      call("send", Json{{"id", *id}, {"message", Json{{"type", "Text"}, {"data", "hello"}}}}).ok());
  ASSERT_TRUE(call("send", Json{{"id", *id},
                                {"message",
                                 Json{{"type", "Binary"}, {"data", Json::array({1u, 2u, 255u})}}}})
                  .ok());
  got = events(53);
  ASSERT_EQ(got.size(), 53u);
  EXPECT_EQ(got[51].payload, (Json{{"type", "Text"}, {"data", "HELLO"}}));
  EXPECT_EQ(got[52].payload, (Json{{"type", "Binary"}, {"data", Json::array({255, 2, 1})}}));

  // The server closes: one Close event, and the connection is gone.
  ASSERT_TRUE(
      call("send", Json{{"id", *id}, {"message", Json{{"type", "Text"}, {"data", "close"}}}}).ok());
  got = events(54);
  ASSERT_EQ(got.size(), 54u);
  EXPECT_EQ(got[53].payload,
            (Json{{"type", "Close"}, {"data", Json{{"code", 4000}, {"reason", "bye"}}}}));
  auto after = call("send", Json{{"id", *id}, {"message", Json{{"type", "Text"}, {"data", "x"}}}});
  ASSERT_FALSE(after.ok());
  EXPECT_THAT(after.error().message(), HasSubstr("does not exist"));
}

TEST_F(WebsocketPluginTest, ThePageCanCloseAConnection) {
  auto id = call("connect", Json{{"url", server_.url()}, {"event", "ws-close"}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  events(51);
  ASSERT_TRUE(
      call("send", Json{{"id", *id},
                        {"message", Json{{"type", "Close"},
                                         {"data", Json{{"code", 1000u}, {"reason", "done"}}}}}})
          .ok());
  auto got = events(52);
  ASSERT_EQ(got.size(), 52u);
  EXPECT_EQ(got.back().payload["type"], "Close");
  EXPECT_EQ(got.back().payload["data"]["code"], 1000);
}

TEST_F(WebsocketPluginTest, APageLeavingClosesItsConnectionsWithoutTellingTheNextPage) {
  auto id = call("connect", Json{{"url", server_.url()}, {"event", "ws-left"}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_EQ(events(51).size(), 51u);
  shell::plugins::close_page_websockets();
  const Json text{{"type", "Text"}, {"data", "x"}};
  Result<Json> sent = Json();
  for (int i = 0; i < 500; ++i) {
    sent = call("send", Json{{"id", *id}, {"message", text}});
    if (!sent.ok() && sent.error().message().find("does not exist") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().message(), HasSubstr("does not exist"));
  EXPECT_EQ(runner_.events().wait_for(52, std::chrono::milliseconds(300)).size(), 51u)
      << "the close reached the page";
}

TEST_F(WebsocketPluginTest, RefusesWhatItCannotConnectOrSend) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"connect", Json{{"url", "http://127.0.0.1:1/ws"}, {"event", "e"}},
       "websocket URLs use ws or wss, not http://127.0.0.1:1/ws"},
      {"connect", Json{{"url", server_.url()}, {"event", "bad event!"}},
       "Event name must include only"},
      {"connect", Json{{"url", "ws://127.0.0.1:1/ws"}, {"event", "e"}},
       "websocket connection to ws://127.0.0.1:1/ws failed"},
      {"send", Json{{"id", 12345u}, {"message", Json{{"type", "Text"}, {"data", "x"}}}},
       "websocket connection 12345 does not exist"},
      {"send", Json{{"id", 1u}, {"message", Json{{"type", "Ping"}}}},
       "message type Ping is not supported"},
      {"send", Json{{"id", 1u}, {"message", Json{{"type", "Text"}, {"data", 5u}}}},
       "a Text message's data is a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact(c.args));
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  EXPECT_TRUE(runner_.events().wait_for(0).empty());
}

// A text goes out whole, NUL and all; a Close the protocol cannot carry
// (a reserved or unassigned code, a reason over 123 bytes or holding a NUL)
// is refused and the connection stays open; a valid one reaches the peer
// with its code and whole reason.
TEST_F(WebsocketPluginTest, SendsTextWithItsLengthAndRefusesCloseFramesThatCannotBeSent) {
  auto id = call("connect", Json{{"url", server_.url()}, {"event", "ws-send"}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  events(51);
  auto send = [&](Json message) { return call("send", Json{{"id", *id}, {"message", message}}); };
  const std::string with_nul("nul\0after", 9);
  ASSERT_TRUE(send(Json{{"type", "Text"}, {"data", with_nul}}).ok());
  auto got = server_.received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], with_nul);

  const std::string longest(123, 'r');
  struct Refused {
    Json data;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {Json{{"code", 1005}}, "a Close cannot carry the code 1005"},
      {Json{{"code", 1006}}, "a Close cannot carry the code 1006"},
      {Json{{"code", 1015}}, "a Close cannot carry the code 1015"},
      {Json{{"code", 0}}, "a Close cannot carry the code 0"},
      {Json{{"code", 999}}, "a Close cannot carry the code 999"},
      {Json{{"code", 1004}}, "a Close cannot carry the code 1004"},
      {Json{{"code", 1016}}, "a Close cannot carry the code 1016"},
      {Json{{"code", 2999}}, "a Close cannot carry the code 2999"},
      {Json{{"code", 5000}}, "a close code is a number up to 4999"},
      {Json{{"code", 1000}, {"reason", longest + "r"}},
       "a Close reason is at most 123 bytes, not 124"},
      {Json{{"code", 1000}, {"reason", "\xc3\xa9" + std::string(122, 'r')}},
       "a Close reason is at most 123 bytes, not 124"},
      {Json{{"code", 1000}, {"reason", std::string("a\0b", 3)}},
       "a Close reason cannot hold a NUL character"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(json::compact(r.data));
    auto answer = send(Json{{"type", "Close"}, {"data", r.data}});
    ASSERT_FALSE(answer.ok());
    EXPECT_THAT(answer.error().message(), HasSubstr(r.error));
  }
  // Still open: a text goes through, and no Close reached the server.
  ASSERT_TRUE(send(Json{{"type", "Text"}, {"data", "still"}}).ok());
  got = server_.received(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "still");
  EXPECT_FALSE(server_.close(std::chrono::milliseconds(0)).has_value());

  ASSERT_TRUE(
      send(Json{{"type", "Close"}, {"data", Json{{"code", 4001}, {"reason", longest}}}}).ok());
  auto close = server_.close();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->first, 4001);
  EXPECT_EQ(close->second, longest);
}

// The bound follows frame headers of every length form, fed in any pieces:
// a message counts its data frame and continuations, a FIN starts afresh,
// and control frames between the parts count for nothing.
TEST(WebsocketMessageBound, CountsTheMessageAcrossItsFrames) {
  auto frame = [](std::uint8_t first, std::uint64_t length, bool masked = false) {
    std::string f(1, static_cast<char>(first));
    const char mask = masked ? '\x80' : '\0';
    if (length < 126) {
      f += static_cast<char>(mask | static_cast<char>(length));
    } else if (length < 65536) {
      f += static_cast<char>(mask | 126);
      f += static_cast<char>(length >> 8);
      f += static_cast<char>(length & 0xff);
    } else {
      f += static_cast<char>(mask | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((length >> (8 * i)) & 0xff);
    }
    if (masked) f += "MASK";
    return f + std::string(length, 'x');
  };
  struct Row {
    std::string name;
    std::string stream;
    bool within;  // under a bound of 1000 bytes
  };
  const std::vector<Row> rows = {
      {"one frame under", frame(0x81, 999), true},
      {"one frame at the bound", frame(0x82, 1000), false},
      {"finished messages never add up", frame(0x81, 600) + frame(0x82, 600), true},
      {"parts add up", frame(0x01, 400) + frame(0x00, 400) + frame(0x80, 200), false},
      {"parts under", frame(0x01, 400) + frame(0x00, 400) + frame(0x80, 199) + frame(0x81, 999),
       true},
      {"control frames between parts",
       frame(0x01, 500) + frame(0x89, 125) + frame(0x8a, 125) + frame(0x80, 499), true},
      {"masked parts", frame(0x01, 700, true) + frame(0x80, 300, true), false},
      {"a 64-bit length", frame(0x01, 10) + frame(0x80, 70000).substr(0, 20), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, r.stream.size()}) {
      shell::plugins::MessageBound bound(1000);
      bool within = true;
      for (std::size_t at = 0; at < r.stream.size() && within; at += piece) {
        const std::string part = r.stream.substr(at, piece);
        within = bound.take(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
      }
      EXPECT_EQ(within, r.within) << "in pieces of " << piece;
    }
  }
}

// A message that a peer assembles from continuation frames is bounded like
// a single frame: past 16 MiB the connection is closed with 1009 (message
// too big), which the peer receives in a Close frame and the page hears,
// and the peer is cut off long before it is done.
TEST(WebsocketPlugin, AMessageThatNeverEndsClosesTheConnectionAtTheBound) {
  constexpr std::size_t kMost = std::size_t{256} << 20;
  UnfinishedMessagePeer peer(kMost);
  testing::PluginRunner runner;
  shell::plugins::register_websocket_plugin(runner.table());
  auto id = runner.call("websocket", "connect", Json{{"url", peer.url()}, {"event", "ws-big"}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto got = runner.events().wait_for(1, testing::scaled(std::chrono::seconds(30)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (Json{{"type", "Close"},
                                  {"data", Json{{"code", 1009}, {"reason", "message too big"}}}}))
      << json::compact(got[0].payload).substr(0, 200);
  const std::size_t sent = peer.sent(testing::scaled(std::chrono::seconds(30)));
  EXPECT_LT(sent, std::size_t{64} << 20) << "the peer sent " << sent << " bytes";
  auto close = peer.close_received(testing::scaled(std::chrono::seconds(30)));
  ASSERT_TRUE(close.has_value()) << "no Close frame reached the peer";
  EXPECT_EQ(close->first, 1009);
  EXPECT_EQ(close->second, "message too big");
  auto after = runner.call("websocket", "send",
                           Json{{"id", *id}, {"message", Json{{"type", "Text"}, {"data", "x"}}}});
  EXPECT_FALSE(after.ok());
}

// A loopback listener whose connections get no answer, or the answer to
// the handshake one byte every `interval` (a valid one, in the end).
class StallingPeer {
 public:
  explicit StallingPeer(std::optional<std::chrono::milliseconds> interval = std::nullopt)
      : interval_(interval) {
    listener_ = testing::listen_on_loopback(1024, port_);
    if (listener_ < 0) ADD_FAILURE() << "no loopback listener";
    // Without an interval nothing is accepted: the system completes the
    // connections, and nobody ever answers.
    if (interval_) thread_ = std::thread([this] { serve(); });
  }
  ~StallingPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "X-Padding: " +
        std::string(100, 'p') + "\r\n\r\n";
    for (std::size_t i = 0; i < answer.size() && !stop_; ++i) {
      if (::send(fd, &answer[i], 1, MSG_NOSIGNAL) != 1) break;
      for (auto waited = std::chrono::milliseconds(0); waited < *interval_ && !stop_;
           waited += std::chrono::milliseconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
  }

  std::optional<std::chrono::milliseconds> interval_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers of calls made without waiting for each: the answers in the order
// they came, and the time each took.
class Answers {
 public:
  Reply reply() {
    const auto start = std::chrono::steady_clock::now();
    return Reply([this, start](Result<Json> r) {
      std::lock_guard lock(m_);
      got_.push_back({std::move(r), std::chrono::steady_clock::now() - start});
      cv_.notify_all();
    });
  }
  struct Answer {
    Result<Json> result;
    std::chrono::steady_clock::duration took;
  };
  // Waits until `count` have come (or the bound passes); a copy of all.
  std::vector<Answer> wait_for(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, bound, [&] { return got_.size() >= count; });
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> got_;
};

void run_without_waiting(testing::PluginRunner& runner, const std::string& command,
                         const Json& args, Reply reply, AppHandle app) {
  runner.table().run(shell::plugins::PluginCall{
      Call{"plugin:websocket|" + command, Body(args), std::move(reply), std::move(app)},
      "websocket",
      command,
      {},
      nullptr,
      &runner.context()});
}

class WebsocketHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override { shell::plugins::register_websocket_plugin(runner_.table()); }
  void TearDown() override {
    shell::plugins::close_page_websockets();
    shell::plugins::set_websocket_handshake_limits({});
  }
  testing::PluginRunner runner_;
  AppHandle app_{nullptr, nullptr};
};

// A server that answers the handshake a byte at a time is given up when the
// answer's limit passes, however often a byte comes; the limit counts from
// the request, not from each byte.
TEST_F(WebsocketHandshakeTest, AnAnswerThatTricklesInIsGivenUpAtItsLimit) {
  StallingPeer peer(std::chrono::milliseconds(200));
  const auto limit = std::chrono::milliseconds(1500);
  shell::plugins::set_websocket_handshake_limits({std::chrono::seconds(5), limit});
  const auto start = std::chrono::steady_clock::now();
  auto answer = runner_.call("websocket", "connect", Json{{"url", peer.url()}, {"event", "slow"}},
                             {}, nullptr, testing::scaled(std::chrono::seconds(60)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "websocket connection to " + peer.url() +
                                          " failed: the server did not answer the handshake "
                                          "within 1500 ms");
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + testing::scaled(std::chrono::milliseconds(1500)));
}

// Handshakes wait on no thread: 600 connects to a server that never answers
// leave the blocking pool free, and a page leaving ends every one of them
// at once.
TEST_F(WebsocketHandshakeTest, WaitingHandshakesHoldNoThreadAndEndWhenThePageLeaves) {
  StallingPeer silent;
  constexpr std::size_t kConnects = 600;
  // The pools and the connections' thread are running before the count.
  rt::spawn_with_result([] { return rt::run_blocking([] { return 0; }); }).get();
  ASSERT_FALSE(
      runner_
          .call("websocket", "connect", Json{{"url", "ws://127.0.0.1:1/ws"}, {"event", "refused"}})
          .ok());
  const std::size_t threads_before = testing::thread_count();
  Answers answers;
  for (std::size_t i = 0; i < kConnects; ++i)
    run_without_waiting(runner_, "connect", Json{{"url", silent.url()}, {"event", "silent"}},
                        answers.reply(), app_);
  // The pool takes blocking work at once.
  auto ran = rt::spawn_with_result([] { return rt::run_blocking([] { return 7; }); });
  ASSERT_EQ(ran.wait_for(testing::scaled(std::chrono::seconds(2))), std::future_status::ready)
      << "blocking work waited behind the handshakes";
  EXPECT_EQ(ran.get(), 7);
  EXPECT_LT(testing::thread_count(), threads_before + 16);
  EXPECT_TRUE(answers.wait_for(1, std::chrono::milliseconds(200)).empty());

  shell::plugins::close_page_websockets();
  auto got = answers.wait_for(kConnects, testing::scaled(std::chrono::seconds(5)));
  ASSERT_EQ(got.size(), kConnects);
  for (const auto& a : got) {
    ASSERT_FALSE(a.result.ok());
    EXPECT_EQ(a.result.error().message(),
              "websocket connection to " + silent.url() + " was closed: its page left the window");
  }
}

// The connections' thread is started by the first connect; when the system
// cannot start it (an address space too small for its stack) that connect
// answers the failure and the program goes on, and a later connect starts
// it.
TEST(WebsocketThread, AThreadThatCannotStartIsAnErrorAnswer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own mappings need an address space without a limit";
#endif
  EchoServer server;
  testing::DriveOptions options;
  // No arenas of their own for new threads, and no stacks of ended threads
  // kept for new ones: every thread start maps a new stack.
  options.env = {{"MALLOC_ARENA_MAX", "2"}, {"GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0"}};
  testing::DriveProcess drive(options);
  // A blocking call first, so that the blocking pool has a thread running
  // when the limit comes.
  ASSERT_TRUE(drive.send(testing::call_line("plugin:fs|exists", Json{{"path", "/tmp"}}, 0)));
  ASSERT_TRUE(drive.wait_replies(1));
  std::string line;
  rlim_t used = 0;
  std::ifstream status("/proc/" + std::to_string(drive.pid()) + "/status");
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) used = std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  ASSERT_GT(used, 0u);
  // Room for the call, none for a thread's stack.
  rlimit limit{used + (2 << 20), RLIM_INFINITY};
  ASSERT_EQ(::prlimit(drive.pid(), RLIMIT_AS, &limit, nullptr), 0);
  const Json connect{{"url", server.url()}, {"event", "ws-drive"}};
  ASSERT_TRUE(drive.send(testing::call_line("plugin:websocket|connect", connect, 1)));
  ASSERT_TRUE(drive.wait_replies(2)) << drive.so_far().err;
  const auto* refused = drive.so_far().reply(1);
  ASSERT_NE(refused, nullptr);
  EXPECT_THAT(refused->err(), HasSubstr("websocket connection to " + server.url() +
                                        " failed: the websocket thread could not be started: "));

  limit.rlim_cur = RLIM_INFINITY;
  ASSERT_EQ(::prlimit(drive.pid(), RLIMIT_AS, &limit, nullptr), 0);
  ASSERT_TRUE(drive.send(testing::call_line("plugin:websocket|connect", connect, 2)));
  ASSERT_TRUE(drive.wait_replies(3)) << drive.so_far().err;
  const auto* opened = drive.so_far().reply(2);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->ok()) << opened->err();
  auto result = drive.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace qxr
