#include "shell/plugins/websocket_stream.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace qxr::shell::plugins {

bool MessageBound::take(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && !exceeded_) {
    if (skip_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size));
      skip_ -= n;
      data += n;
      size -= n;
      continue;
    }
    header_[have_++] = *data++;
    --size;
    if (have_ < 2) continue;
    const unsigned short_length = header_[1] & 0x7f;
    const std::size_t need = 2 +
                             (short_length == 126   ? 2
                              : short_length == 127 ? 8
                                                    : 0) +
                             ((header_[1] & 0x80) != 0 ? 4 : 0);
    if (have_ < need) continue;
    std::uint64_t length = short_length;
    if (short_length == 126) length = (std::uint64_t{header_[2]} << 8) | header_[3];
    if (short_length == 127) {
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
    }
    const unsigned opcode = header_[0] & 0x0f;
    if ((opcode & 0x08) == 0) {  // a data frame, or the continuation of one
      if (opcode != 0) message_ = 0;
      if (length >= bound_ - message_) exceeded_ = true;
      message_ += length;
      if ((header_[0] & 0x80) != 0) message_ = 0;
    }
    skip_ = length;
    have_ = 0;
  }
  return !exceeded_;
}

namespace {

// ---- the bounded input stream: a filter over the connection's input that
// passes every byte read through a MessageBound, and that can hold its
// reads back ----

// What the stream does with its reads; on the connection's thread.
struct InputState {
  InputState(std::uint64_t limit, std::function<void()> report)
      : bound(limit), on_too_big(std::move(report)) {}
  MessageBound bound;
  std::function<void()> on_too_big;
  bool paused = false;
  bool discarding = false;       // a message reached the bound
  std::size_t discard_left = 0;  // what may still be read and dropped
  // While the reads are held back libsoup waits on a source whose only
  // child is one of these, which fires when they resume. Each is a
  // reference of ours; none refers to the stream.
  std::vector<GSource*> waiting;
};

struct BoundedInput {
  GFilterInputStream parent;
  InputState* state;
};

struct BoundedInputClass {
  GFilterInputStreamClass parent_class;
};

void bounded_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(BoundedInput, bounded_input, G_TYPE_FILTER_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              bounded_input_pollable_init))

BoundedInput* as_bounded(gpointer stream) {
  return G_TYPE_CHECK_INSTANCE_CAST(stream, bounded_input_get_type(), BoundedInput);
}

GInputStream* base_of(gpointer stream) {
  return g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(stream));
}

GPollableInputStream* pollable_base(gpointer stream) {
  return G_POLLABLE_INPUT_STREAM(base_of(stream));
}

gssize would_block(GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "the reads wait");
  return -1;
}

// A source that fires only once its ready time is set.
GSourceFuncs gate_funcs = {
    nullptr, nullptr, [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
    nullptr, nullptr, nullptr};

// Fires the sources libsoup waits on while paused.
void wake_waiting(InputState& state) {
  for (GSource* source : state.waiting) {
    if (!g_source_is_destroyed(source)) g_source_set_ready_time(source, 0);
    g_source_unref(source);
  }
  state.waiting.clear();
}

// After a message reached the bound, the stream reads and drops at most
// this much more, enough for a peer that stops to be seen answering the
// Close and ending its stream; past it nothing more is read, and the
// connection ends when libsoup's wait for the peer's close does.
constexpr std::size_t kDiscardAfterBound = 1 << 20;

// A message reached the bound: the reads discard from now on, and the
// connection hears of it once the read that found it is over.
void start_discarding(BoundedInput* self) {
  InputState& state = *self->state;
  state.discarding = true;
  state.discard_left = kDiscardAfterBound;
  wake_waiting(state);
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer stream) -> gboolean {
        InputState& s = *as_bounded(stream)->state;
        if (auto report = std::exchange(s.on_too_big, nullptr)) report();
        return G_SOURCE_REMOVE;
      },
      g_object_ref(self), g_object_unref);
  g_source_attach(idle, g_main_context_get_thread_default());
  g_source_unref(idle);
}

// Reads and drops what has arrived, within what is left to drop; passes on
// the end of the stream and its failures.
gssize discard(BoundedInput* self, GError** error) {
  InputState& state = *self->state;
  char sink[64 * 1024];
  while (state.discard_left > 0) {
    gssize n = g_pollable_input_stream_read_nonblocking(
        pollable_base(self), sink, std::min(sizeof sink, state.discard_left), nullptr, error);
    if (n <= 0) return n;
    state.discard_left -= static_cast<std::size_t>(n);
  }
  return would_block(error);
}

// Whether the stream reads nothing now.
bool holds_back(const InputState& state) {
  return state.discarding ? state.discard_left == 0 : state.paused;
}

gssize bounded_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                    GError** error) {
  BoundedInput* self = as_bounded(stream);
  if (self->state->discarding) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                        "an incoming websocket message reached the bound");
    return -1;
  }
  gssize n = g_input_stream_read(base_of(stream), buffer, count, cancellable, error);
  if (n > 0 && !self->state->bound.take(static_cast<const std::uint8_t*>(buffer),
                                        static_cast<std::size_t>(n))) {
    start_discarding(self);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                        "an incoming websocket message reached the bound");
    return -1;
  }
  return n;
}

gboolean bounded_can_poll(GPollableInputStream* stream) {
  GInputStream* base = base_of(stream);
  return G_IS_POLLABLE_INPUT_STREAM(base) &&
         g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}

gboolean bounded_is_readable(GPollableInputStream* stream) {
  if (holds_back(*as_bounded(stream)->state)) return FALSE;
  return g_pollable_input_stream_is_readable(pollable_base(stream));
}

GSource* bounded_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  InputState& state = *as_bounded(stream)->state;
  if (holds_back(state)) {
    // Fires only when the reads resume.
    GSource* gate = g_source_new(&gate_funcs, sizeof(GSource));
    state.waiting.push_back(gate);
    return g_pollable_source_new_full(stream, gate, cancellable);
  }
  GSource* base = g_pollable_input_stream_create_source(pollable_base(stream), cancellable);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

gssize bounded_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                GError** error) {
  BoundedInput* self = as_bounded(stream);
  InputState& state = *self->state;
  if (state.discarding) return discard(self, error);
  if (state.paused) return would_block(error);
  gssize n = g_pollable_input_stream_read_nonblocking(pollable_base(stream), buffer, count, nullptr,
                                                      error);
  if (n > 0 &&
      !state.bound.take(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n))) {
    // The bytes of this read go with the message: the connection ends.
    start_discarding(self);
    return would_block(error);
  }
  return n;
}

void bounded_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = bounded_can_poll;
  iface->is_readable = bounded_is_readable;
  iface->create_source = bounded_create_source;
  iface->read_nonblocking = bounded_read_nonblocking;
}

void bounded_input_finalize(GObject* object) {
  InputState* state = as_bounded(object)->state;
  if (state != nullptr) {
    for (GSource* source : state->waiting) g_source_unref(source);
    delete state;
  }
  G_OBJECT_CLASS(bounded_input_parent_class)->finalize(object);
}

void bounded_input_class_init(BoundedInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = bounded_input_finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = bounded_read;
  // Skipping reads through read_fn, so skipped bytes are counted too.
  input->skip = G_INPUT_STREAM_CLASS(g_type_class_peek(G_TYPE_INPUT_STREAM))->skip;
}

void bounded_input_init(BoundedInput* self) {
  self->state = nullptr;
}

InputState* state_of(GIOStream* stream) {
  return as_bounded(g_io_stream_get_input_stream(stream))->state;
}

// ---- the handshake ----

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return g_ascii_isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The Sec-WebSocket-Accept a server answers to `key`.
std::string accept_for(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  guint8 digest[20];
  gsize size = sizeof digest;
  GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  g_checksum_get_digest(sha1, digest, &size);
  g_checksum_free(sha1);
  gchar* encoded = g_base64_encode(digest, size);
  std::string out = encoded;
  g_free(encoded);
  return out;
}

// The most a handshake answer may take, head and headers.
constexpr std::size_t kMaxAnswer = 16 << 10;

// Checks the server's answer to the handshake; the protocol it chose.
Result<std::string> check_answer(const std::string& head, const std::string& key,
                                 const std::vector<std::string>& protocols) {
  std::unique_ptr<SoupMessageHeaders, void (*)(SoupMessageHeaders*)> headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE), soup_message_headers_unref);
  guint status = 0;
  char* reason = nullptr;
  if (!soup_headers_parse_response(head.data(), static_cast<int>(head.size()), headers.get(),
                                   nullptr, &status, &reason))
    return Err("the server's answer is not HTTP");
  std::string phrase = reason != nullptr ? reason : "";
  g_free(reason);
  if (status != SOUP_STATUS_SWITCHING_PROTOCOLS)
    return Err(
        fmt::format("the server answered {} {} instead of switching to websocket", status, phrase));
  if (!soup_message_headers_header_equals(headers.get(), "Upgrade", "websocket") ||
      !soup_message_headers_header_contains(headers.get(), "Connection", "upgrade"))
    return Err("the server did not upgrade the connection to websocket");
  const char* accept = soup_message_headers_get_one(headers.get(), "Sec-WebSocket-Accept");
  if (accept == nullptr || accept_for(key) != accept)
    return Err("the server's Sec-WebSocket-Accept does not match the key");
  if (soup_message_headers_get_one(headers.get(), "Sec-WebSocket-Extensions") != nullptr)
    return Err("the server chose an extension that was not offered");
  const char* chosen = soup_message_headers_get_one(headers.get(), "Sec-WebSocket-Protocol");
  if (chosen == nullptr) return std::string();
  if (std::find(protocols.begin(), protocols.end(), chosen) == protocols.end())
    return Err(fmt::format("the server chose the protocol {}, which was not offered", chosen));
  return std::string(chosen);
}

// A limit as the notes give it: "30 s", or "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000)
                                   : fmt::format("{} ms", limit.count());
}

// One opening handshake, step by step on the thread's main context: the
// connection, the request, the answer byte by byte (so that nothing after
// it is read here). A timer cancels whatever step is under way once its
// phase's limit has passed.
class Handshake {
 public:
  Handshake(const url::Url& url, const std::vector<std::string>& protocols,
            const HandshakeLimits& limits, GCancellable* cancellable,
            std::function<void(Result<OpenedWebsocket>)> done)
      : protocols_(protocols),
        limits_(limits),
        cancellable_(G_CANCELLABLE(g_object_ref(cancellable))),
        done_(std::move(done)),
        tls_(url.scheme() == "wss") {}
  ~Handshake() {
    disarm();
    if (connection_ != nullptr) g_object_unref(connection_);
    g_object_unref(cancellable_);
  }

  void start(const url::Url& url, const http::Headers& headers) {
    guint8 nonce[16];
    for (auto& b : nonce) b = static_cast<guint8>(g_random_int_range(0, 256));
    gchar* encoded = g_base64_encode(nonce, sizeof nonce);
    key_ = encoded;
    g_free(encoded);
    std::string target(url.path());
    if (target.empty()) target = "/";
    if (auto q = url.query()) target += "?" + std::string(*q);
    std::string host(url.host());
    if (auto port = url.port()) host += ":" + std::to_string(*port);
    request_ = "GET " + target + " HTTP/1.1\r\nHost: " + host +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
               "\r\nSec-WebSocket-Version: 13\r\n";
    if (!protocols_.empty()) {
      request_ += "Sec-WebSocket-Protocol: ";
      for (std::size_t i = 0; i < protocols_.size(); ++i)
        request_ += (i == 0 ? "" : ", ") + protocols_[i];
      request_ += "\r\n";
    }
    for (const auto& h : headers) request_ += h.name + ": " + h.value + "\r\n";
    request_ += "\r\n";

    // GIO's client knows the http and https schemes, with their proxies.
    const std::string http_url = (tls_ ? "https" : "http") + url.href().substr(url.scheme().size());
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_tls(client, tls_);
    arm(limits_.connect, "no connection within " + limit_text(limits_.connect));
    g_socket_client_connect_to_uri_async(
        client, http_url.c_str(), tls_ ? 443 : 80, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          static_cast<Handshake*>(self)->connected(G_SOCKET_CLIENT(source), result);
        },
        this);
    g_object_unref(client);
  }

 private:
  void connected(GSocketClient* client, GAsyncResult* result) {
    GError* error = nullptr;
    connection_ = g_socket_client_connect_to_uri_finish(client, result, &error);
    if (connection_ == nullptr) return fail(error);
    disarm();
    arm(limits_.answer,
        "the server did not answer the handshake within " + limit_text(limits_.answer));
    g_output_stream_write_all_async(
        g_io_stream_get_output_stream(G_IO_STREAM(connection_)), request_.data(), request_.size(),
        G_PRIORITY_DEFAULT, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          auto* h = static_cast<Handshake*>(self);
          GError* error = nullptr;
          if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error))
            return h->fail(error);
          h->read_next();
        },
        this);
  }

  void read_next() {
    if (head_.ends_with("\r\n\r\n")) return answered();
    if (head_.size() >= kMaxAnswer)
      return finish(Err(fmt::format("the server's answer is longer than {} bytes", kMaxAnswer)));
    g_input_stream_read_async(
        g_io_stream_get_input_stream(G_IO_STREAM(connection_)), &byte_, 1, G_PRIORITY_DEFAULT,
        cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          auto* h = static_cast<Handshake*>(self);
          GError* error = nullptr;
          gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
          if (n < 0) return h->fail(error);
          if (n == 0) return h->finish(Err("the server closed the connection before it answered"));
          h->head_.push_back(h->byte_);
          h->read_next();
        },
        this);
  }

  void answered() {
    auto protocol = check_answer(head_, key_, protocols_);
    if (!protocol) return finish(std::move(protocol).error());
    GIOStream* stream = G_IO_STREAM(std::exchange(connection_, nullptr));
    finish(OpenedWebsocket{stream, std::move(*protocol)});
  }

  void fail(GError* error) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string text = take_error(error);
    finish(Err(cancelled && !expired_.empty() ? expired_ : text));
  }

  // Ends the handshake; `this` is gone afterwards.
  void finish(Result<OpenedWebsocket> result) {
    std::unique_ptr<Handshake> self(this);
    disarm();
    auto done = std::move(done_);
    done(std::move(result));
  }

  void arm(std::chrono::milliseconds limit, std::string expired) {
    timer_ = g_timeout_source_new(static_cast<guint>(
        std::clamp<std::int64_t>(limit.count(), 0, std::numeric_limits<guint>::max())));
    g_source_set_callback(
        timer_,
        [](gpointer self) -> gboolean {
          auto* h = static_cast<Handshake*>(self);
          h->expired_ = std::move(h->next_expired_);
          g_cancellable_cancel(h->cancellable_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    next_expired_ = std::move(expired);
    g_source_attach(timer_, g_main_context_get_thread_default());
  }
  void disarm() {
    if (timer_ == nullptr) return;
    g_source_destroy(timer_);
    g_source_unref(std::exchange(timer_, nullptr));
  }

  std::vector<std::string> protocols_;
  HandshakeLimits limits_;
  GCancellable* cancellable_;
  std::function<void(Result<OpenedWebsocket>)> done_;
  bool tls_;
  std::string key_;
  std::string request_;
  std::string head_;
  char byte_ = 0;
  GSocketConnection* connection_ = nullptr;
  GSource* timer_ = nullptr;
  std::string next_expired_;  // the failure if the armed timer fires
  std::string expired_;       // the failure once it has
};

}  // namespace

GIOStream* bounded_websocket_stream(GIOStream* base, std::uint64_t bound,
                                    std::function<void()> on_too_big) {
  auto* input = static_cast<BoundedInput*>(g_object_new(bounded_input_get_type(), "base-stream",
                                                        g_io_stream_get_input_stream(base),
                                                        "close-base-stream", TRUE, nullptr));
  input->state = new InputState(bound, std::move(on_too_big));
  GIOStream* stream =
      g_simple_io_stream_new(G_INPUT_STREAM(input), g_io_stream_get_output_stream(base));
  g_object_unref(input);
  // The connection itself lives as long as the stream over it: it closes
  // the socket when it goes.
  g_object_set_data_full(G_OBJECT(stream), "qxr-websocket-base", g_object_ref(base),
                         g_object_unref);
  return stream;
}

void pause_websocket_input(GIOStream* stream) {
  state_of(stream)->paused = true;
}

void resume_websocket_input(GIOStream* stream) {
  InputState& state = *state_of(stream);
  if (!state.paused) return;
  state.paused = false;
  wake_waiting(state);
}

void open_websocket(const url::Url& url, const http::Headers& headers,
                    const std::vector<std::string>& protocols, const HandshakeLimits& limits,
                    GCancellable* cancellable, std::function<void(Result<OpenedWebsocket>)> done) {
  for (const auto& h : headers)
    if (std::string why = http::header_problem(h); !why.empty())
      return done(Err(why + ": " + h.name));
  for (const auto& p : protocols)
    if (!is_token(p)) return done(Err("invalid websocket protocol name: " + p));
  (new Handshake(url, protocols, limits, cancellable, std::move(done)))->start(url, headers);
}

}  // namespace qxr::shell::plugins
