// qxr-shell-harness: the real shell and webview with a test page.
//
// QXR_TEST_MODE=page    loads /test.html, which runs its checks through the
//                       bridge; prints them, "N passed, N failed", and exits
//                       with 0 only when nothing failed.
// QXR_TEST_MODE=listen  loads /listener.html, which listens for
//                       "deep-link-received"; prints "READY" once it listens
//                       and "EVENT <payload>" for each event. Later starts
//                       with the same QXR_TEST_APP_ID are second instances.
// The arguments are the program's own, as a user's start would give them;
// a later start with the one argument "--harness-quit" ends the instance.
#include <glib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "lib/commands.h"
#include "lib/dispatch.h"
#include "lib/setup.h"
#include "lib/state.h"
#include "shell/shell.h"

namespace qxr::shell {
EmbeddedAssetTable test_assets_table();
}

namespace {

using namespace qxr;

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The test page's own commands; everything else goes to the dispatcher.
bool test_command(Call& call) {
  const Args args(call);
  if (call.name == "echo") {
    call.reply.ok(call.body.json());
  } else if (call.name == "echo_bytes") {
    if (!call.body.is_bytes()) {
      call.reply.err("expected raw bytes");
      return true;
    }
    std::uint64_t sum = 0;
    for (auto b : call.body.bytes()) sum = (sum * 31 + b) % 1000000007ULL;
    call.reply.ok(Json{{"length", call.body.bytes().size()}, {"checksum", sum}});
  } else if (call.name == "emit_burst") {
    auto event = args.req<std::string>("event");
    auto count = args.req<std::int64_t>("count");
    if (!event || !count) {
      call.reply.err("emit_burst needs event and count");
      return true;
    }
    std::thread([app = call.app, event = *event, count = *count, reply = call.reply] {
      for (std::int64_t i = 0; i < count; ++i) (void)app.emit(event, Json(i));
      reply.ok(Json(count));
    }).detach();
  } else if (call.name == "report") {
    int passed = 0, failed = 0;
    for (const auto& r : call.body.json().value("results", Json::array())) {
      bool ok = r.value("ok", false);
      (ok ? passed : failed)++;
      print(std::string(ok ? "ok   " : "FAIL ") + r.value("name", std::string()) +
            (ok ? "" : ": " + r.value("detail", std::string())));
    }
    print(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
    call.reply.ok(Json());
    shell::request_quit(failed == 0 && passed > 0 ? 0 : 1);
  } else if (call.name == "ready") {
    print("READY");
    call.reply.ok(Json());
  } else if (call.name == "record") {
    print("EVENT " + json::compact(call.body.json().value("payload", Json())));
    call.reply.ok(Json());
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int, char**) {
  const char* mode_env = std::getenv("QXR_TEST_MODE");
  const std::string mode = mode_env ? mode_env : "page";
  const char* id_env = std::getenv("QXR_TEST_APP_ID");
  const std::string app_id =
      id_env ? id_env : "com.quorvella.ai.test.p" + std::to_string(::getpid());

  auto state = build_managed_state();
  if (!state) return 2;
  auto dispatcher = std::make_shared<Dispatcher>();
  register_all_commands(*dispatcher);

  auto context = shell::build_app_context(shell::test_assets_table());
  context.config.identifier = app_id;
  context.config.windows.at(0).url = mode == "listen" ? "listener.html" : "test.html";

  shell::ShellHooks hooks;
  hooks.state = *state;
  hooks.setup = setup_app;
  hooks.second_instance = [](const AppHandle& app, const std::vector<std::string>& argv,
                             const std::string& cwd) {
    if (argv.size() == 2 && argv[1] == "--harness-quit") {
      shell::request_quit(0);
      return;
    }
    on_second_instance(app, argv, cwd);
  };
  hooks.dispatch = [dispatcher](Call call) {
    if (test_command(call)) return true;
    return dispatcher->dispatch(std::move(call));
  };
  if (mode == "page")
    g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
          print("timed out waiting for the test page");
          shell::request_quit(1);
          return G_SOURCE_REMOVE;
        },
        nullptr);

  int status = shell::run_shell(std::move(context), std::move(hooks), shell::process_arguments());
  std::fflush(nullptr);
  std::_Exit(status);
}
