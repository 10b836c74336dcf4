// The client side of a websocket up to the frames: the connection and the
// opening handshake, and a stream that bounds what one incoming message may
// grow to however many frames the peer splits it into, and whose reads
// pause while the page has enough of the connection's messages to take.
// libsoup's connection then speaks the frames over that stream.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/result.h"
#include "core/url.h"

namespace qxr::shell::plugins {

// Follows the frame headers of the bytes a peer sends and tells when one
// message (a data frame and its continuations) reaches `bound` bytes of
// payload. Control frames between the parts count for nothing.
class MessageBound {
 public:
  explicit MessageBound(std::uint64_t bound) : bound_(bound) {}
  // Takes the next bytes of the stream; false once a message reached the
  // bound (and from then on).
  bool take(const std::uint8_t* data, std::size_t size);

 private:
  std::uint64_t bound_;
  std::uint8_t header_[14] = {};
  std::size_t have_ = 0;       // bytes of the current header so far
  std::uint64_t skip_ = 0;     // payload bytes of the current frame still to come
  std::uint64_t message_ = 0;  // payload of the message under way
  bool exceeded_ = false;
};

// A stream over `base` (which it keeps) for libsoup's connection, which
// reads it without blocking on the thread of its main context; everything
// below is called on that thread. Writes go to `base` unchanged.
//
// Once a message reaches `bound`, the stream hides it and everything after
// it: it reads and drops at most 1 MiB more, passing on only the end of the
// peer's stream, and then reads nothing; `on_too_big` is called once, from
// the thread's main context after the read, so that the connection can be
// closed.
GIOStream* bounded_websocket_stream(GIOStream* base, std::uint64_t bound,
                                    std::function<void()> on_too_big);

// Stops the reads of a stream of bounded_websocket_stream: the connection
// reads nothing, and the peer's data waits in the system's buffers, until
// resume_websocket_input.
void pause_websocket_input(GIOStream* stream);
void resume_websocket_input(GIOStream* stream);

// An open connection after a successful handshake.
struct OpenedWebsocket {
  GIOStream* stream = nullptr;  // owned by the caller
  std::string protocol;         // the one the server chose, or empty
};

// The most the opening of a connection may take: the connection itself
// (TLS included), then the request and the whole of the server's answer.
struct HandshakeLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds answer = std::chrono::seconds(30);
};

// Connects to the ws:// or wss:// `url` (TLS checked against the system's
// authorities), sends the opening handshake with the page's `headers` and
// `protocols`, and checks the server's answer (at most 16 KiB). Runs on the
// calling thread's default main context without blocking it; `done` is
// called there once, with the connection or the failure (a failure to
// start at once). Cancelling `cancellable` ends it early. Offers no
// extension.
void open_websocket(const url::Url& url, const http::Headers& headers,
                    const std::vector<std::string>& protocols, const HandshakeLimits& limits,
                    GCancellable* cancellable, std::function<void(Result<OpenedWebsocket>)> done);

}  // namespace qxr::shell::plugins
