#include "app/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/all_commands.h"
#include "app/environment.h"
#include "app/setup.h"
#include "app/state.h"
#include "auth/session_restore.h"
#include "core/exit.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "dispatch/dispatch.h"
#include "shell/app_context.h"
#include "shell/shell.h"
#include "telemetry/crash.h"
#include "telemetry/startup.h"
#include "telemetry/startup_steps.h"

namespace qxr {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The body of the context thread: builds the application context around the
// embedded assets.
shell::AppContext app_context_thread() {
  return shell::build_app_context(shell::web_assets_table());
}

// Set on the context thread while it builds.
thread_local bool t_building_context = false;

// Async-signal-safe: also reached from the crash hook inside a signal handler.
[[noreturn]] void context_failed() {
  static constexpr char kLine[] = "the generated application context failed during its creation\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  ::_exit(101);
}

}  // namespace

struct ContextBuild::State {
  crash::CrashHook previous;
  std::optional<rt::Thread> thread;
  std::optional<shell::AppContext> context;  // written by the thread, read after its join
};

ContextBuild::ContextBuild(std::function<shell::AppContext()> build)
    : state_(std::make_shared<State>()) {
  // A failure on the context thread runs the crash hook like any other, then
  // ends the process with 101 rather than an abort.
  state_->previous = crash::take_crash_hook();
  crash::set_crash_hook([previous = state_->previous](const crash::CrashRecord& record) {
    previous(record);
    if (!t_building_context) return;
    if (record.signal == 0) std::fflush(nullptr);
    context_failed();
  });
  auto thread = rt::Thread::spawn(
      "app-context",
      [state = state_, build = std::move(build)] {
        t_building_context = true;
        try {
          state->context = build();
        } catch (...) {
          // At once, whatever the caller is doing meanwhile.
          std::fflush(nullptr);
          context_failed();
        }
        t_building_context = false;
      },
      kContextStack);
  if (!thread) panic("unable to create thread with 8MiB stack: " + thread.error().message());
  state_->thread.emplace(std::move(*thread));
}

ContextBuild::~ContextBuild() {
  if (!joined_) (void)join();
}

shell::AppContext ContextBuild::join() {
  if (joined_) panic("the application context was taken twice");
  joined_ = true;
  state_->thread->join();
  crash::set_crash_hook(state_->previous);
  if (!state_->context) {
    std::fflush(nullptr);
    context_failed();
  }
  return std::move(*state_->context);
}

shell::AppContext build_context_on_thread(const std::function<shell::AppContext()>& build) {
  return ContextBuild(build).join();
}

int run() {
  using telemetry::mark_startup_step;
  mark_startup_step("run entered");
  // Past a file-size limit a write fails with EFBIG instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  load_dotenv();
  apply_hardware_encode_switch();
  mark_startup_step("environment applied");
  // The shell's registration needs the session bus; the connection is made
  // beside telemetry, the state and the context from here.
  shell::connect_session_bus_ahead();
  // Reporting, the crash handler and logging; their guards live until the end.
  telemetry::Guards guards = telemetry::start();
  mark_startup_step("telemetry started");
  // The application context, on a thread of its own with an 8 MiB stack,
  // built beside the rest of the start (its crash hook needs the handler
  // that telemetry installed).
  ContextBuild context_build(app_context_thread);
  // The set-up hook restores the stored session; its read runs beside
  // GTK's start from here.
  auth::read_stored_session_ahead();

  auto state = build_managed_state();
  if (!state) panic(state.error().message());
  mark_startup_step("managed state built");

  auto dispatcher = std::make_shared<Dispatcher>();
  register_all_commands(*dispatcher);

  // The shell's builder: single instance with its callback, the managed
  // state, the set-up hook and the command handler.
  shell::ShellHooks hooks;
  hooks.second_instance = on_second_instance;
  hooks.state = *state;
  hooks.setup = setup_app;
  hooks.dispatch = [dispatcher](Call call) { return dispatcher->dispatch(std::move(call)); };
  mark_startup_step("shell configured");

  // The shell builds the application and runs its event loop here. GTK
  // starts while the context is still being built; the shell takes it
  // before it creates the window. When the loop ends the process ends with
  // its status; nothing else runs, so the guards are not released (the
  // last queued lines may be lost).
  auto status = shell::run_shell(
      std::string(shell::kApplicationIdentifier),
      [&context_build] {
        shell::AppContext context = context_build.join();
        mark_startup_step("application context built");
        return context;
      },
      std::move(hooks), shell::process_arguments());
  if (!status) panic("running the application failed: " + status.error().message());
  // A later start hands its arguments over without a window; a failed
  // build still ends it with 101.
  if (!context_build.joined()) (void)context_build.join();
  std::fflush(nullptr);
  exit_at_once(*status);
}

}  // namespace qxr
