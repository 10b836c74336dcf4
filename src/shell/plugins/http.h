// The page's HTTP client: "plugin:http|fetch" prepares a request and
// answers its id, "fetch_send" sends it and answers the response head,
// "fetch_read_body" answers the body piece by piece, "fetch_cancel" and
// "fetch_cancel_body" give a request or its body up.
//
// The URL of the request, and of every redirect it follows, must be allowed
// by the URL patterns of the call's scopes; anything else is refused before
// it is requested. A redirect to another origin drops the Authorization and
// Cookie headers.
//
// At most 64 requests are open at once (one more is refused with an error);
// a request the page leaves alone for a minute (neither reading its body
// nor waiting on it) is given up, and a page leaving the window gives up
// all of its requests. A request's body is read one call at a time; a read
// to which nothing comes waits on the request, not on a thread, for at
// most that minute, after which the request is given up.
#pragma once

#include <chrono>
#include <functional>

#include "core/http.h"
#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {

void register_http_plugin(PluginTable& table);

// Gives up every request of the page: their transfers stop, every call
// waiting on them fails and their ids are forgotten. For a page that leaves
// the window.
void cancel_page_fetches();

// Lets tests shorten the time a request may stay unread (a minute).
void set_http_plugin_unread_limit(std::chrono::milliseconds limit);

// Lets tests change the options of the clients the plug-in builds (to trust
// their own certificate authority). Null removes the hook.
void set_http_plugin_client_hook(std::function<void(http::ClientOptions&)> hook);

}  // namespace qxr::shell::plugins
