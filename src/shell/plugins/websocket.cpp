#include "shell/plugins/websocket.h"

#include <libsoup/soup.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/url.h"
#include "shell/page_events.h"
#include "shell/plugins/plugin_args.h"
#include "shell/plugins/websocket_stream.h"

namespace qxr::shell::plugins {
namespace {

// The largest message a connection accepts, in one frame or assembled from
// several; a bigger one closes it.
constexpr guint64 kMaxIncomingPayload = 16u << 20;

struct Connection {
  SoupWebsocketConnection* socket = nullptr;  // owned
  std::string event;
  AppHandle app;
};

// Whether the thread below runs.
std::atomic<bool> g_soup_started{false};

// The thread that owns every connection. Everything below is touched on
// that thread only.
class SoupThread {
 public:
  static SoupThread& get() {
    static auto* t = new SoupThread;
    return *t;
  }

  // Runs `fn` on the thread, from its loop (never on the caller's thread,
  // even before the loop runs).
  void post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  std::map<std::uint32_t, Connection>& connections() { return connections_; }
  std::uint32_t next_id() { return next_id_++; }

 private:
  SoupThread() : context_(g_main_context_new()) {
    g_soup_started.store(true);
    std::thread([this] {
      pthread_setname_np(pthread_self(), "websocket");
      g_main_context_push_thread_default(context_);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  GMainContext* context_;
  std::map<std::uint32_t, Connection> connections_;
  std::uint32_t next_id_ = 1;
};

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto id = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data));
  auto& all = SoupThread::get().connections();
  auto it = all.find(id);
  if (it == all.end()) return;
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  std::string_view payload(bytes == nullptr ? "" : bytes, size);
  Json out = type == SOUP_WEBSOCKET_DATA_TEXT
                 ? Json{{"type", "Text"}, {"data", std::string(payload)}}
                 : Json{{"type", "Binary"}, {"data", byte_array(payload)}};
  (void)it->second.app.emit(it->second.event, out);
}

void on_closed(SoupWebsocketConnection* socket, gpointer data) {
  auto id = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data));
  auto& all = SoupThread::get().connections();
  auto it = all.find(id);
  if (it == all.end()) return;
  const char* reason = soup_websocket_connection_get_close_data(socket);
  (void)it->second.app.emit(
      it->second.event,
      Json{{"type", "Close"},
           {"data", Json{{"code", soup_websocket_connection_get_close_code(socket)},
                         {"reason", reason == nullptr ? "" : reason}}}});
  g_signal_handlers_disconnect_by_data(socket, data);
  g_object_unref(socket);
  all.erase(it);
}

// Counts the pages that have left the window.
std::atomic<std::uint64_t> g_pages_left{0};

// Closes a connection of a page that has left; nothing it receives reaches
// the page now in the window. On the connections' thread.
void close_for_page_left(Connection& c) {
  c.app = AppHandle(nullptr, nullptr);
  if (soup_websocket_connection_get_state(c.socket) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(c.socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
}

// Takes an opened connection on the thread: its frames are read from a
// stream that bounds each message, and its events go to the page. `page`
// counts the pages that had left when the page asked: one that has left
// since gets its connection closed.
void adopt(OpenedWebsocket opened, const std::string& url, const std::string& event,
           const AppHandle& app, const Reply& reply, std::uint64_t page) {
  GIOStream* stream = bounded_websocket_stream(opened.stream, kMaxIncomingPayload);
  g_object_unref(opened.stream);
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  SoupWebsocketConnection* socket = soup_websocket_connection_new(
      stream, uri, SOUP_WEBSOCKET_CONNECTION_CLIENT, nullptr,
      opened.protocol.empty() ? nullptr : opened.protocol.c_str(), nullptr);
  if (uri != nullptr) g_uri_unref(uri);
  g_object_unref(stream);
  // One frame may not reach the bound either.
  soup_websocket_connection_set_max_incoming_payload_size(socket, kMaxIncomingPayload);
  SoupThread& t = SoupThread::get();
  std::uint32_t id = t.next_id();
  t.connections().emplace(id, Connection{socket, event, app});
  gpointer key = GUINT_TO_POINTER(id);
  g_signal_connect(socket, "message", G_CALLBACK(on_message), key);
  g_signal_connect(socket, "closed", G_CALLBACK(on_closed), key);
  if (page != g_pages_left.load()) {
    close_for_page_left(t.connections().at(id));
    return reply.err("websocket connection to " + url + " was closed: its page left the window");
  }
  reply.ok(Json(id));
}

Result<std::vector<std::string>> protocols_arg(const Call& call) {
  QXR_TRY(auto list, Args(call).opt<std::vector<std::string>>("protocols"));
  return list.value_or(std::vector<std::string>{});
}

void connect(PluginCall& pc) {
  auto prepared = [&]() -> Status {
    const Call& call = pc.call;
    QXR_TRY(auto url_text, Args(call).req<std::string>("url"));
    QXR_TRY(auto event, Args(call).req<std::string>("event"));
    QXR_TRY(auto headers, header_pairs_arg(call, "headers"));
    QXR_TRY(auto protocols, protocols_arg(call));
    auto url = url::parse(url_text);
    if (!url) return Err("invalid websocket URL " + url_text + ": " + url.error().message());
    if (url->scheme() != "ws" && url->scheme() != "wss")
      return Err("websocket URLs use ws or wss, not " + url_text);
    if (!is_event_name(event))
      return arg_error(call, "event",
                       "Event name must include only alphanumeric characters, `-`, `/`, `:` and "
                       "`_`.");
    // The connection and the handshake block; the connection then lives on
    // the websocket thread.
    rt::spawn_blocking([url = *std::move(url), event, headers, protocols, app = call.app,
                        reply = call.reply, page = g_pages_left.load()] {
      auto opened = open_websocket(url, headers, protocols);
      if (!opened)
        return reply.err(fmt::format("websocket connection to {} failed: {}", url.href(),
                                     opened.error().message()));
      SoupThread::get().post([opened = *opened, href = url.href(), event, app, reply, page] {
        adopt(opened, href, event, app, reply, page);
      });
    });
    return {};
  }();
  if (!prepared) pc.call.reply.err(prepared.error().message());
}

// The longest reason a Close can carry.
constexpr std::size_t kMaxCloseReason = 123;

// The codes an endpoint may put in a Close: those the protocol defines for
// sending (1004, 1005, 1006 and 1015 are reserved, never sent), the ones
// registered after it, and the ranges for libraries and applications.
bool sendable_close_code(std::uint32_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// What `send` was asked to do.
struct Outgoing {
  enum Kind { Text, Binary, Close } kind = Text;
  std::string data;
  gushort code = SOUP_WEBSOCKET_CLOSE_NORMAL;
};

Result<Outgoing> read_message(const Call& call) {
  QXR_TRY(auto message, Args(call).req<Json>("message"));
  auto bad = [&](std::string why) { return arg_error(call, "message", why); };
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string())
    return bad("a message is an object with a text `type`");
  std::string type = message["type"].get<std::string>();
  const Json data = message.contains("data") ? message["data"] : Json();
  Outgoing out;
  if (type == "Text") {
    if (!data.is_string()) return bad("a Text message's data is a text");
    out.data = data.get<std::string>();
  } else if (type == "Binary") {
    out.kind = Outgoing::Binary;
    Call inner{call.name, Body(Json{{"message", data}}), Reply(), call.app};
    QXR_TRY(auto bytes, bytes_arg(inner, "message"));
    if (!bytes || data.is_string()) return bad("a Binary message's data is an array of bytes");
    out.data = std::move(*bytes);
  } else if (type == "Close") {
    out.kind = Outgoing::Close;
    if (data.is_object()) {
      if (data.contains("code")) {
        auto code = json::get<std::uint32_t>(data["code"]);
        if (!code || *code > 4999) return bad("a close code is a number up to 4999");
        if (!sendable_close_code(*code))
          return bad(fmt::format("a Close cannot carry the code {}", *code));
        out.code = static_cast<gushort>(*code);
      }
      if (data.contains("reason") && data["reason"].is_string())
        out.data = data["reason"].get<std::string>();
      // The reason travels as a C text after the two bytes of the code, in
      // a control frame of at most 125 bytes.
      if (out.data.size() > kMaxCloseReason)
        return bad(fmt::format("a Close reason is at most {} bytes, not {}", kMaxCloseReason,
                               out.data.size()));
      if (out.data.find('\0') != std::string::npos)
        return bad("a Close reason cannot hold a NUL character");
    } else if (!data.is_null()) {
      return bad("a Close message's data is an object {code, reason} or null");
    }
  } else {
    return bad("message type " + type + " is not supported (Text, Binary or Close)");
  }
  return out;
}

void send(PluginCall& pc) {
  auto id = Args(pc.call).req<std::uint32_t>("id");
  if (!id) return pc.call.reply.err(id.error().message());
  auto message = read_message(pc.call);
  if (!message) return pc.call.reply.err(message.error().message());
  SoupThread::get().post([id = *id, m = std::move(message).value(), reply = pc.call.reply] {
    auto& all = SoupThread::get().connections();
    auto it = all.find(id);
    if (it == all.end())
      return reply.err(fmt::format("websocket connection {} does not exist", id));
    SoupWebsocketConnection* socket = it->second.socket;
    if (soup_websocket_connection_get_state(socket) != SOUP_WEBSOCKET_STATE_OPEN)
      return reply.err(fmt::format("websocket connection {} is closing", id));
    switch (m.kind) {
      case Outgoing::Text: {
        // With its length: a NUL inside the text is sent like any other
        // character.
        GBytes* bytes = g_bytes_new(m.data.data(), m.data.size());
        soup_websocket_connection_send_message(socket, SOUP_WEBSOCKET_DATA_TEXT, bytes);
        g_bytes_unref(bytes);
        break;
      }
      case Outgoing::Binary:
        soup_websocket_connection_send_binary(socket, m.data.data(), m.data.size());
        break;
      case Outgoing::Close:
        soup_websocket_connection_close(socket, m.code, m.data.empty() ? nullptr : m.data.c_str());
        break;
    }
    reply.ok(Json());
  });
}

}  // namespace

void close_page_websockets() {
  g_pages_left.fetch_add(1);
  if (!g_soup_started.load()) return;
  SoupThread::get().post([] {
    for (auto& [id, c] : SoupThread::get().connections()) close_for_page_left(c);
  });
}

void register_websocket_plugin(PluginTable& table) {
  table.add("websocket", "connect", connect);
  table.add("websocket", "send", send);
}

}  // namespace qxr::shell::plugins
