#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "core/panic.h"
#include "core/runtime.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "lib/environment.h"
#include "lib/setup.h"
#include "lib/state.h"
#include "shell/app_context.h"
#include "shell/shell.h"
#include "telemetry/startup.h"

namespace qxr {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The body of the context thread: builds the application context around the
// embedded assets.
shell::AppContext app_context_thread() {
  return shell::build_app_context(shell::web_assets_table());
}

}  // namespace

int run() {
  load_dotenv();
  apply_hardware_encode_switch();
  // Reporting, the crash handler and logging; their guards live until the end.
  telemetry::Guards guards = telemetry::start();

  auto state = build_managed_state();
  if (!state) panic(state.error().message());

  auto dispatcher = std::make_shared<Dispatcher>();
  register_all_commands(*dispatcher);

  // The shell's builder: single instance with its callback, the managed
  // state, the set-up hook and the command handler.
  shell::ShellHooks hooks;
  hooks.second_instance = on_second_instance;
  hooks.state = *state;
  hooks.setup = setup_app;
  hooks.dispatch = [dispatcher](Call call) { return dispatcher->dispatch(std::move(call)); };

  // The application context, on a thread of its own with an 8 MiB stack.
  std::optional<shell::AppContext> context;
  bool failed = false;
  auto thread = rt::Thread::spawn(
      "app-context",
      [&] {
        try {
          context = app_context_thread();
        } catch (...) {
          failed = true;
        }
      },
      kContextStack);
  if (!thread) panic("unable to create thread with 8MiB stack: " + thread.error().message());
  thread->join();
  if (failed || !context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }

  // The shell builds the application and runs its event loop here. When
  // the loop ends the process ends with its status; nothing else runs, so
  // the guards are not released (the last queued lines may be lost).
  int status = shell::run_shell(std::move(*context), std::move(hooks), shell::process_arguments());
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace qxr
