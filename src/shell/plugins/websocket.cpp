#include "shell/plugins/websocket.h"

#include <libsoup/soup.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/url.h"
#include "shell/page_events.h"
#include "shell/plugins/plugin_args.h"
#include "shell/plugins/websocket_stream.h"

namespace qxr::shell::plugins {
namespace {

// Payload text of a connection's messages that may wait for the page before
// the connection stops reading; it reads again once at most kResumeBytes
// wait (and the page's queue has room).
constexpr std::size_t kPauseBytes = 1 << 20;
constexpr std::size_t kResumeBytes = 256 << 10;

// The reason of the Close that ends a connection whose peer sent too much.
constexpr const char* kTooBigReason = "message too big";

std::mutex g_limits_mutex;  // guards g_limits
HandshakeLimits g_limits;

HandshakeLimits handshake_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

// The payload text of a connection's messages that waits for the page:
// counted on the connections' thread, released on the window thread.
struct Backlog {
  std::atomic<std::size_t> bytes{0};
};

struct Connection {
  SoupWebsocketConnection* socket = nullptr;  // owned
  GIOStream* stream = nullptr;                // the socket's, which holds it
  std::string event;
  AppHandle app{nullptr, nullptr};
  // The page's events, and the page the connection belongs to; null where
  // there is no page (the headless driver), and the events go to `app`.
  PageEvents* page = nullptr;
  std::uint64_t page_id = 0;
  std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
  bool paused = false;
  bool left = false;  // its page left: nothing reaches a page any more
  // What the page is told at the close instead of the peer's Close.
  std::optional<std::pair<int, std::string>> told;
};

// Counts the pages that have left the window.
std::atomic<std::uint64_t> g_pages_left{0};

// A connect, from the page's call until its connection is open.
struct Opening {
  url::Url url;
  std::string event;
  http::Headers headers;
  std::vector<std::string> protocols;
  AppHandle app;
  Reply reply;
  PageEvents* page;
  std::uint64_t page_id;
  std::uint64_t pages_left;  // g_pages_left when the page asked
};

// The thread that owns every connection and makes every handshake. What it
// holds is touched on that thread only.
class SoupThread {
 public:
  // The thread, started on first use; the system's error when it cannot be
  // started (a later call tries again).
  static Result<SoupThread*> start() {
    if (SoupThread* t = running()) return t;
    static std::mutex m;
    std::lock_guard lock(m);
    if (SoupThread* t = running()) return t;
    // Made before its thread, which is thus ordered after it.
    auto made = std::unique_ptr<SoupThread>(new SoupThread(g_main_context_new()));
    auto thread = rt::Thread::spawn("websocket", [t = made.get()] {
      g_main_context_push_thread_default(t->context_);
      g_main_loop_run(g_main_loop_new(t->context_, FALSE));
    });
    if (!thread)
      return Err("the websocket thread could not be started: " + thread.error().message());
    thread->detach();
    SoupThread* t = made.release();  // lives for the process
    instance().store(t);
    return t;
  }
  // The thread once it runs, else null.
  static SoupThread* running() { return instance().load(); }
  // Only one whose thread could not be started goes.
  ~SoupThread() { g_main_context_unref(context_); }

  // Runs `fn` on the thread, from its loop (never on the caller's thread),
  // after everything posted before it. The work passes through a queue of
  // our own, under a lock of our own, rather than only through the
  // context's.
  void post(std::function<void()> fn) {
    bool idle = false;
    {
      std::lock_guard lock(posted_mutex_);
      idle = posted_.empty();
      posted_.push_back(std::move(fn));
    }
    if (!idle) return;  // the source already attached runs it
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
          static_cast<SoupThread*>(self)->run_posted();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  std::map<std::uint32_t, Connection>& connections() { return connections_; }
  std::uint32_t next_id() { return next_id_++; }
  // The handshakes under way, each with its cancellable (a reference).
  std::map<std::uint64_t, GCancellable*>& handshakes() { return handshakes_; }
  std::uint64_t next_handshake() { return next_handshake_++; }

 private:
  explicit SoupThread(GMainContext* context) : context_(context) {}
  void run_posted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(posted_mutex_);
      now.swap(posted_);
    }
    for (auto& fn : now) fn();
  }
  static std::atomic<SoupThread*>& instance() {
    static std::atomic<SoupThread*> t{nullptr};
    return t;
  }

  GMainContext* context_;
  std::mutex posted_mutex_;  // guards posted_
  std::deque<std::function<void()>> posted_;
  std::map<std::uint32_t, Connection> connections_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint64_t, GCancellable*> handshakes_;
  std::uint64_t next_handshake_ = 1;
};

Connection* find_connection(std::uint32_t id) {
  auto& all = SoupThread::running()->connections();
  auto it = all.find(id);
  return it == all.end() ? nullptr : &it->second;
}

void wake(std::uint32_t id);

// Reads again once the page has taken enough of the connection's messages
// and its queue has room.
void resume_if_room(std::uint32_t id) {
  Connection* c = find_connection(id);
  if (c == nullptr || !c->paused || c->backlog->bytes.load() > kResumeBytes) return;
  if (c->page != nullptr && !c->page->room_or_wake([id] { wake(id); })) return;
  c->paused = false;
  resume_websocket_input(c->stream);
}

// From any thread: the connection looks again whether it may read.
void wake(std::uint32_t id) {
  if (SoupThread* t = SoupThread::running()) t->post([id] { resume_if_room(id); });
}

// Counts an event of the connection as waiting for the page until `taken`.
std::function<void()> count_waiting(std::uint32_t id, Connection& c, std::size_t n) {
  c.backlog->bytes.fetch_add(n);
  return [backlog = c.backlog, n, id] {
    const std::size_t before = backlog->bytes.fetch_sub(n);
    if (before > kResumeBytes && before - n <= kResumeBytes) wake(id);
  };
}

// Stops the connection's reads while the page has enough of its events to
// take, or no room for more.
void pause_if_full(std::uint32_t id, Connection& c) {
  if (c.paused) return;
  if (c.backlog->bytes.load() > kPauseBytes || !c.page->room_or_wake([id] { wake(id); })) {
    c.paused = true;
    pause_websocket_input(c.stream);
  }
}

// The event of a small binary message.
std::string binary_event(std::string_view bytes) {
  std::string out = R"({"type":"Binary","data":[)";
  append_byte_values(out, bytes);
  out += "]}";
  return out;
}

// Hands one event of the connection to its page (JSON text).
void deliver(std::uint32_t id, Connection& c, std::string payload) {
  if (c.left) return;
  if (c.page == nullptr) {
    if (auto parsed = json::parse(payload)) (void)c.app.emit(c.event, *parsed);
    return;
  }
  const std::size_t n = payload.size();
  c.page->emit_text(c.event, std::move(payload), c.page_id, count_waiting(id, c, n));
  pause_if_full(id, c);
}

// Hands a binary message to the page; a large one is made into its array
// in the page piece by piece.
void deliver_binary(std::uint32_t id, Connection& c, std::string_view bytes) {
  if (c.left) return;
  if (c.page == nullptr || bytes.size() <= PageEvents::kBytesPiece)
    return deliver(id, c, binary_event(bytes));
  c.page->emit_bytes(c.event, R"({"type":"Binary"})", "data", std::string(bytes), c.page_id,
                     count_waiting(id, c, bytes.size()));
  pause_if_full(id, c);
}

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto id = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data));
  Connection* c = find_connection(id);
  if (c == nullptr) return;
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  std::string_view payload(bytes == nullptr ? "" : bytes, size);
  if (type == SOUP_WEBSOCKET_DATA_TEXT)
    deliver(id, *c, json::compact(Json{{"type", "Text"}, {"data", std::string(payload)}}));
  else
    deliver_binary(id, *c, payload);
}

void on_closed(SoupWebsocketConnection* socket, gpointer data) {
  auto id = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data));
  Connection* c = find_connection(id);
  if (c == nullptr) return;
  const char* reason = soup_websocket_connection_get_close_data(socket);
  auto [code, text] =
      c->told.value_or(std::pair(int(soup_websocket_connection_get_close_code(socket)),
                                 std::string(reason == nullptr ? "" : reason)));
  deliver(id, *c,
          json::compact(Json{{"type", "Close"}, {"data", Json{{"code", code}, {"reason", text}}}}));
  g_signal_handlers_disconnect_by_data(socket, data);
  g_object_unref(socket);
  SoupThread::running()->connections().erase(id);
}

// A message reached the bound: the peer is told so with a Close, as is the
// page when the connection has closed. The stream discards what comes
// after, so the close ends when the peer closes, or libsoup's wait for it
// does.
void close_too_big(std::uint32_t id) {
  Connection* c = find_connection(id);
  if (c == nullptr) return;
  c->told = std::pair(int(SOUP_WEBSOCKET_CLOSE_TOO_BIG), std::string(kTooBigReason));
  if (soup_websocket_connection_get_state(c->socket) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(c->socket, SOUP_WEBSOCKET_CLOSE_TOO_BIG, kTooBigReason);
}

// Closes a connection of a page that has left; nothing it receives reaches
// any page now, and its reads go on so that the close completes.
void close_for_page_left(Connection& c) {
  c.left = true;
  c.app = AppHandle(nullptr, nullptr);
  c.page = nullptr;
  if (c.paused) {
    c.paused = false;
    resume_websocket_input(c.stream);
  }
  if (soup_websocket_connection_get_state(c.socket) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(c.socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
}

std::string left_text(const Opening& o) {
  return "websocket connection to " + o.url.href() + " was closed: its page left the window";
}

// Takes an opened connection: its frames are read from a stream that bounds
// each message, and its events go to the page. One whose page has left
// since the page asked is closed.
void adopt(OpenedWebsocket opened, const Opening& o) {
  SoupThread& t = *SoupThread::running();
  const std::uint32_t id = t.next_id();
  GIOStream* stream =
      bounded_websocket_stream(opened.stream, kMaxWebsocketMessage, [id] { close_too_big(id); });
  g_object_unref(opened.stream);
  GUri* uri = g_uri_parse(o.url.href().c_str(), G_URI_FLAGS_ENCODED, nullptr);
  SoupWebsocketConnection* socket = soup_websocket_connection_new(
      stream, uri, SOUP_WEBSOCKET_CONNECTION_CLIENT, nullptr,
      opened.protocol.empty() ? nullptr : opened.protocol.c_str(), nullptr);
  if (uri != nullptr) g_uri_unref(uri);
  g_object_unref(stream);
  // One frame may not reach the bound either.
  soup_websocket_connection_set_max_incoming_payload_size(socket, kMaxWebsocketMessage);
  Connection c;
  c.socket = socket;
  c.stream = stream;
  c.event = o.event;
  c.app = o.app;
  c.page = o.page;
  c.page_id = o.page_id;
  Connection& added = t.connections().emplace(id, std::move(c)).first->second;
  gpointer key = GUINT_TO_POINTER(id);
  g_signal_connect(socket, "message", G_CALLBACK(on_message), key);
  g_signal_connect(socket, "closed", G_CALLBACK(on_closed), key);
  if (o.pages_left != g_pages_left.load()) {
    close_for_page_left(added);
    return o.reply.err(left_text(o));
  }
  o.reply.ok(Json(id));
}

// Starts the handshake of a connect, on the connections' thread; it holds
// no thread while it waits.
void open(std::shared_ptr<Opening> o) {
  if (o->pages_left != g_pages_left.load()) return o->reply.err(left_text(*o));
  SoupThread& t = *SoupThread::running();
  const std::uint64_t key = t.next_handshake();
  GCancellable* cancellable = g_cancellable_new();
  t.handshakes().emplace(key, cancellable);
  open_websocket(o->url, o->headers, o->protocols, handshake_limits(), cancellable,
                 [o, key](Result<OpenedWebsocket> opened) {
                   auto& all = SoupThread::running()->handshakes();
                   if (auto it = all.find(key); it != all.end()) {
                     g_object_unref(it->second);
                     all.erase(it);
                   }
                   if (!opened) {
                     if (o->pages_left != g_pages_left.load()) return o->reply.err(left_text(*o));
                     return o->reply.err(fmt::format("websocket connection to {} failed: {}",
                                                     o->url.href(), opened.error().message()));
                   }
                   adopt(*opened, *o);
                 });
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
    auto thread = SoupThread::start();
    if (!thread)
      return Err(fmt::format("websocket connection to {} failed: {}", url->href(),
                             thread.error().message()));
    auto opening = std::make_shared<Opening>(Opening{
        *std::move(url), std::move(event), std::move(headers), std::move(protocols), call.app,
        call.reply, pc.events, pc.events != nullptr ? pc.events->page() : 0, g_pages_left.load()});
    (*thread)->post([opening] { open(opening); });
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

// Reads the message of a send without copying it: a binary one of 16 MiB
// is an array of as many values.
Result<Outgoing> read_message(const Call& call) {
  QXR_TRY(const Json* found, member_arg(call, "message"));
  if (found == nullptr) return Args(call).req<Json>("message").error();
  const Json& message = *found;
  auto bad = [&](std::string why) { return arg_error(call, "message", why); };
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string())
    return bad("a message is an object with a text `type`");
  std::string type = message["type"].get<std::string>();
  static const Json kNull;
  auto at = message.find("data");
  const Json& data = at == message.end() ? kNull : *at;
  Outgoing out;
  if (type == "Text") {
    if (!data.is_string()) return bad("a Text message's data is a text");
    out.data = data.get<std::string>();
  } else if (type == "Binary") {
    out.kind = Outgoing::Binary;
    if (!data.is_array()) return bad("a Binary message's data is an array of bytes");
    auto bytes = array_bytes(data);
    if (!bytes) return bad(bytes.error().message());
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

void send_now(std::uint32_t id, const Outgoing& m, const Reply& reply) {
  Connection* c = find_connection(id);
  if (c == nullptr) return reply.err(fmt::format("websocket connection {} does not exist", id));
  SoupWebsocketConnection* socket = c->socket;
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
}

// The message is read on the connections' thread, in the order the sends
// came, and the call's body is let go there too: a large one holds the
// window thread for neither.
void send(PluginCall& pc) {
  auto id = Args(pc.call).req<std::uint32_t>("id");
  if (!id) return pc.call.reply.err(id.error().message());
  SoupThread* t = SoupThread::running();
  if (t == nullptr) {
    auto message = read_message(pc.call);
    return pc.call.reply.err(message ? fmt::format("websocket connection {} does not exist", *id)
                                     : message.error().message());
  }
  t->post([id = *id, call = std::move(pc.call)] {
    auto message = read_message(call);
    if (!message) return call.reply.err(message.error().message());
    send_now(id, *message, call.reply);
  });
}

}  // namespace

void close_page_websockets() {
  g_pages_left.fetch_add(1);
  SoupThread* t = SoupThread::running();
  if (t == nullptr) return;
  t->post([] {
    SoupThread& soup = *SoupThread::running();
    std::vector<GCancellable*> handshakes;
    for (auto& [key, cancellable] : soup.handshakes())
      handshakes.push_back(G_CANCELLABLE(g_object_ref(cancellable)));
    for (GCancellable* cancellable : handshakes) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    for (auto& [id, c] : soup.connections()) close_for_page_left(c);
  });
}

void set_websocket_handshake_limits(const HandshakeLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

void register_websocket_plugin(PluginTable& table) {
  table.add("websocket", "connect", connect);
  table.add("websocket", "send", send, kMaxDataJsonBody);
}

}  // namespace qxr::shell::plugins
