#include "shell/plugins/websocket_stream.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <memory>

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
// passes every byte read through a MessageBound ----

struct BoundedInput {
  GFilterInputStream parent;
  MessageBound* bound;
  std::uint64_t limit;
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

// The bytes just read, or the failure once a message reached the bound.
gssize checked(BoundedInput* self, const void* buffer, gssize n, GError** error) {
  if (n < 0) return n;
  if (self->bound->take(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n)))
    return n;
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
              "an incoming websocket message reached %" G_GUINT64_FORMAT " bytes", self->limit);
  return -1;
}

gssize bounded_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                    GError** error) {
  BoundedInput* self = as_bounded(stream);
  if (!self->bound->take(nullptr, 0)) return checked(self, nullptr, 0, error);
  return checked(self, buffer,
                 g_input_stream_read(base_of(stream), buffer, count, cancellable, error), error);
}

gboolean bounded_can_poll(GPollableInputStream* stream) {
  GInputStream* base = base_of(stream);
  return G_IS_POLLABLE_INPUT_STREAM(base) &&
         g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}

gboolean bounded_is_readable(GPollableInputStream* stream) {
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(base_of(stream)));
}

GSource* bounded_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* base =
      g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(base_of(stream)), cancellable);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

gssize bounded_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                GError** error) {
  BoundedInput* self = as_bounded(stream);
  if (!self->bound->take(nullptr, 0)) return checked(self, nullptr, 0, error);
  return checked(self, buffer,
                 g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(base_of(stream)),
                                                          buffer, count, nullptr, error),
                 error);
}

void bounded_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = bounded_can_poll;
  iface->is_readable = bounded_is_readable;
  iface->create_source = bounded_create_source;
  iface->read_nonblocking = bounded_read_nonblocking;
}

void bounded_input_finalize(GObject* object) {
  delete as_bounded(object)->bound;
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
  self->bound = nullptr;
  self->limit = 0;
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

}  // namespace

GIOStream* bounded_websocket_stream(GIOStream* base, std::uint64_t bound) {
  auto* input = static_cast<BoundedInput*>(g_object_new(bounded_input_get_type(), "base-stream",
                                                        g_io_stream_get_input_stream(base),
                                                        "close-base-stream", TRUE, nullptr));
  input->bound = new MessageBound(bound);
  input->limit = bound;
  GIOStream* stream =
      g_simple_io_stream_new(G_INPUT_STREAM(input), g_io_stream_get_output_stream(base));
  g_object_unref(input);
  // The connection itself lives as long as the stream over it: it closes
  // the socket when it goes.
  g_object_set_data_full(G_OBJECT(stream), "qxr-websocket-base", g_object_ref(base),
                         g_object_unref);
  return stream;
}

Result<OpenedWebsocket> open_websocket(const url::Url& url, const http::Headers& headers,
                                       const std::vector<std::string>& protocols) {
  for (const auto& h : headers)
    if (std::string why = http::header_problem(h); !why.empty()) return Err(why + ": " + h.name);
  for (const auto& p : protocols)
    if (!is_token(p)) return Err("invalid websocket protocol name: " + p);
  const bool tls = url.scheme() == "wss";
  // GIO's client knows the http and https schemes, with their proxies.
  const std::string http_url = (tls ? "https" : "http") + url.href().substr(url.scheme().size());
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, 30);
  g_socket_client_set_tls(client, tls);
  GError* error = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect_to_uri(client, http_url.c_str(), tls ? 443 : 80, nullptr, &error);
  g_object_unref(client);
  if (connection == nullptr) return Err(take_error(error));
  std::unique_ptr<GSocketConnection, void (*)(gpointer)> owned(connection, g_object_unref);

  guint8 nonce[16];
  for (auto& b : nonce) b = static_cast<guint8>(g_random_int_range(0, 256));
  gchar* encoded = g_base64_encode(nonce, sizeof nonce);
  const std::string key = encoded;
  g_free(encoded);
  std::string target(url.path());
  if (target.empty()) target = "/";
  if (auto q = url.query()) target += "?" + std::string(*q);
  std::string host(url.host());
  if (auto port = url.port()) host += ":" + std::to_string(*port);
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + host +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
      "\r\nSec-WebSocket-Version: 13\r\n";
  if (!protocols.empty()) {
    request += "Sec-WebSocket-Protocol: ";
    for (std::size_t i = 0; i < protocols.size(); ++i)
      request += (i == 0 ? "" : ", ") + protocols[i];
    request += "\r\n";
  }
  for (const auto& h : headers) request += h.name + ": " + h.value + "\r\n";
  request += "\r\n";
  GIOStream* io = G_IO_STREAM(connection);
  if (!g_output_stream_write_all(g_io_stream_get_output_stream(io), request.data(), request.size(),
                                 nullptr, nullptr, &error))
    return Err(take_error(error));

  // One byte at a time, so nothing after the answer is read here.
  std::string head;
  GInputStream* in = g_io_stream_get_input_stream(io);
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kMaxAnswer)
      return Err(fmt::format("the server's answer is longer than {} bytes", kMaxAnswer));
    char c = 0;
    gssize n = g_input_stream_read(in, &c, 1, nullptr, &error);
    if (n < 0) return Err(take_error(error));
    if (n == 0) return Err("the server closed the connection before it answered");
    head.push_back(c);
  }
  QXR_TRY(auto protocol, check_answer(head, key, protocols));
  // The frames are read without blocking from here on; a timeout left on
  // the socket would end an idle connection.
  g_socket_set_timeout(g_socket_connection_get_socket(connection), 0);
  return OpenedWebsocket{G_IO_STREAM(owned.release()), std::move(protocol)};
}

}  // namespace qxr::shell::plugins
