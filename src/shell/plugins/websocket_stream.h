// The client side of a websocket up to the frames: the connection and the
// opening handshake, and a stream that bounds what one incoming message may
// grow to however many frames the peer splits it into. libsoup's
// connection then speaks the frames over that stream.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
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

// A stream over `base` (which it keeps) whose reads fail with "an incoming
// websocket message reached N bytes" once a message reaches `bound`, so
// the connection reading it closes. Writes go to `base` unchanged.
GIOStream* bounded_websocket_stream(GIOStream* base, std::uint64_t bound);

// An open connection after a successful handshake.
struct OpenedWebsocket {
  GIOStream* stream = nullptr;  // owned by the caller
  std::string protocol;         // the one the server chose, or empty
};

// Connects to the ws:// or wss:// `url` (TLS checked against the system's
// authorities), sends the opening handshake with the page's `headers` and
// `protocols`, and checks the server's answer. Blocks for up to 30 s for
// the connection and as long again for the answer. Offers no extension.
Result<OpenedWebsocket> open_websocket(const url::Url& url, const http::Headers& headers,
                                       const std::vector<std::string>& protocols);

}  // namespace qxr::shell::plugins
