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
// The connection and its handshake are made on the blocking pool
// (websocket_stream.h); libsoup then speaks the frames. Every connection
// lives on one thread of its own with its own main context, so the page's
// events keep the order in which messages arrived. A message of 16 MiB or
// more, in one frame or many, closes its connection.
#pragma once

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {

void register_websocket_plugin(PluginTable& table);

// Closes every connection of the page (code 1001, going away), those still
// connecting as soon as they connect. For a page that leaves the window.
void close_page_websockets();

}  // namespace qxr::shell::plugins
