// The plug-in table: every "plugin:NAME|COMMAND" the bridge runs after the
// grant check. Each plug-in file registers its commands with one
// `register_NAME_plugin(PluginTable&)` function; the bridge and the headless
// driver consult the same table, so both run the same plug-in code.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/dispatch.h"
#include "shell/grant.h"

namespace qxr::shell {

struct AppContext;
class PageEvents;

namespace plugins {

// The window commands act on (plugins/window_host.h); absent (null) where
// there is no window, as in the headless driver.
class WindowHost;

// The most data one call carries for the plug-ins that pass it on (a
// websocket message, a fetch's body) in the form they document: 16 MiB.
inline constexpr std::size_t kMaxCallData = 16 << 20;
// The JSON body of such a call: that data as the page writes it, each byte
// at most 4 characters in a byte array ("255,") and 6 in a text
// ("\u001f"), with room for the rest of the call.
inline constexpr std::size_t kMaxDataJsonBody = 6 * kMaxCallData + (64 << 10);

// One granted plug-in call.
struct PluginCall {
  Call call;            // call.name is the whole key, "plugin:NAME|COMMAND"
  std::string plugin;   // NAME
  std::string command;  // COMMAND
  // The command scopes of the grant entries that allowed the call.
  std::vector<const ScopeLists*> command_scopes;
  // The plug-in's global scope, or null when it has none.
  const ScopeLists* global_scope = nullptr;
  const AppContext* context = nullptr;
  PageEvents* events = nullptr;  // null without a page
  WindowHost* window = nullptr;  // null without a window
};

// A command's body. It answers through `call.call.reply` exactly once, at
// once or later from any thread. It runs on the thread that delivered the
// call (the window's, in the shell): anything that blocks moves to the
// run-time first.
using PluginHandler = std::function<void(PluginCall& call)>;

class PluginTable {
 public:
  // Installs one command of plug-in `plugin`; `json_body_bytes`, when not 0,
  // is the largest JSON body the command takes, where it takes more than
  // the bridge's own bound. Installing a command twice is a programming
  // error (aborts).
  void add(std::string plugin, std::string command, PluginHandler handler,
           std::size_t json_body_bytes = 0);
  // Runs a granted call. A key without a handler answers
  // "Command KEY not found"; a handler that throws on the calling thread is
  // answered "command KEY failed: WHAT".
  void run(PluginCall call) const;
  bool has(std::string_view plugin, std::string_view command) const;
  // The JSON body bound of the command of key "plugin:NAME|COMMAND" given
  // to add; 0 for any other.
  std::size_t json_body_bytes(std::string_view key) const;

 private:
  struct Entry {
    PluginHandler handler;
    std::size_t json_body_bytes = 0;
  };
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> handlers_;
};

// Checks `call` against the context's grant for `caller` and, when a grant
// entry allows it, runs it from `table` with the scopes of the entries that
// allowed it and the plug-in's global scope. A refused call is answered
// "Command KEY not allowed by ACL" and never runs.
void run_granted(const PluginTable& table, const AppContext& context, Call call,
                 const Caller& caller, PageEvents* events, WindowHost* window);

// The table of every plug-in of the shell, built once.
const PluginTable& shell_plugins();

// Gives up what the page leaving the window had open through the plug-ins:
// its fetches and its websockets.
void release_page_resources();

// A command that answers at once on the calling thread.
PluginHandler answer_now(std::function<Result<Json>(PluginCall&)> body);
// A command whose body blocks (files, processes, dialogs): it runs on the
// run-time's blocking pool and answers from there (a throw included, as
// the table's run answers it).
PluginHandler answer_blocking(std::function<Result<Json>(PluginCall&)> body);
// A command that needs the calling window; answers "no window" without one.
PluginHandler answer_with_window(std::function<Result<Json>(PluginCall&, WindowHost&)> body);

// Splits "plugin:NAME|COMMAND" into NAME and COMMAND; both empty for a key
// of another form.
std::pair<std::string_view, std::string_view> split_plugin_key(std::string_view key);

}  // namespace plugins
}  // namespace qxr::shell
