// The websocket plug-in against a libsoup websocket server on loopback:
// messages reach the page's event in the order they arrived, sends reach
// the server, the close is reported once, and a page leaving closes its
// connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/plugins/plugin_runner.h"
#include "shell/plugins/websocket.h"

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
    g_signal_connect(socket, "message", G_CALLBACK(on_message), nullptr);
  }
  static void on_message(SoupWebsocketConnection* socket, gint type, GBytes* message, gpointer) {
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    std::string text(data, size);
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

}  // namespace
}  // namespace qxr
