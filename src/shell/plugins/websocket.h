// Websockets for the page, on libsoup.
//
//   connect {url, event, headers?: [[name, value]], protocols?: [text]}
//       opens a ws:// or wss:// connection and answers its id; everything
//       the connection receives is emitted to the page, in order, as the
//       event named `event`, with the payload {type: "Text", data: text},
//       {type: "Binary", data: [bytes]} or, once, {type: "Close", data:
//       {code, reason}} when it has closed;
//   send {id, message: {type: "Text" | "Binary" | "Close", data}}
//       sends a text or binary message, or closes the connection (data
//       {code?, reason?}); a Close code or reason that a Close frame cannot
//       carry is refused and the connection stays open.
//
// One thread of its own, with its own main context, makes every connection
// and its handshake (websocket_stream.h), without waiting on any, and owns
// every connection once open; libsoup speaks the frames. So the page's
// events keep the order in which messages arrived. A connection stops
// reading while the page has 1 MiB of its messages still to take (or the
// page's event queue is full), and reads again as the page takes them. A
// message of 16 MiB or more, in one frame or many, closes its connection
// with code 1009.
#pragma once

#include <cstddef>

#include "shell/plugins/plugin.h"
#include "shell/plugins/websocket_stream.h"

namespace qxr::shell::plugins {

// The largest message a connection takes, in one frame or assembled from
// several; a message that reaches it closes the connection. A send's JSON
// body may carry a message of that size (kMaxDataJsonBody).
inline constexpr std::size_t kMaxWebsocketMessage = kMaxCallData;

void register_websocket_plugin(PluginTable& table);

// Closes every connection of the page (code 1001, going away), those still
// connecting as soon as they connect. For a page that leaves the window.
void close_page_websockets();

// Lets tests shorten the time a connection and its handshake may take
// (30 s each).
void set_websocket_handshake_limits(const HandshakeLimits& limits);

}  // namespace qxr::shell::plugins
