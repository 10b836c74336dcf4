// The desktop shell: one GTK window "main" hosting a WebKitGTK webview that
// shows the embedded page, the IPC bridge from the page to the program's
// commands, events to the page and single-instance forwarding.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/app_handle.h"
#include "dispatch/dispatch.h"
#include "shell/app_context.h"

namespace qxr::shell {

struct ShellHooks {
  // The managed state that commands and hooks reach through the handle.
  std::shared_ptr<ManagedState> state;
  // Runs once on the window thread when the window exists, before the
  // event loop dispatches anything.
  std::function<void(const AppHandle&)> setup;
  // Runs in the running instance for each later start, with that start's
  // arguments (the program path first) and working directory.
  std::function<void(const AppHandle&, const std::vector<std::string>&, const std::string&)>
      second_instance;
  // Takes one of the program's own commands; false when it handles no such
  // name (the shell then answers "Command NAME not found").
  std::function<bool(Call)> dispatch;
  // Called on the window thread each time the page has finished loading.
  std::function<void()> page_loaded;
};

// Runs the application identified by the context's identifier with `args`
// (the program path first). The first start opens the window and runs the
// event loop until the window closes or `request_quit`; a later start hands
// its arguments to the running instance and returns at once. Returns the
// exit status, or the error that kept the application from running (its
// registration on the session bus failed). Without a session bus every
// start is a first start; a warning says so, on standard error and in the
// log.
Result<int> run_shell(AppContext context, ShellHooks hooks, const std::vector<std::string>& args);

// As above, with the context still being made while GTK starts:
// `identifier` names the application on the session bus, and `context` is
// called once on the window thread after GTK is initialised and before the
// window is created (it may wait for a build begun earlier).
Result<int> run_shell(std::string identifier, std::function<AppContext()> context, ShellHooks hooks,
                      const std::vector<std::string>& args);

// Begins connecting to the session bus on a thread of its own, so that the
// connection (its handshake and the first messages) is made beside the
// rest of the start rather than on the window thread when the shell runs,
// which then takes it. Call it once the environment is final.
void connect_session_bus_ahead();

// The warning of a start without a session bus.
inline constexpr std::string_view kNoSessionBusWarning =
    "no session bus: single instance and the hand-over of deep links are off";

// Ends the event loop with `status`. Safe from any thread.
void request_quit(int status);

// The process's command-line arguments, the program path first.
std::vector<std::string> process_arguments();

}  // namespace qxr::shell
