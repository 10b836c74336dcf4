// bench_shell: the shell's bridge, events and start-up in the real webview,
// each beside the same figure for a bare WebKitGTK window with one custom
// scheme, measured in the same run.
//
//   bench_shell              runs everything and prints the table; starts
//                            its own Xvfb when DISPLAY is unset
//   bench_shell --startup M  (M = shell | bare) prints LOADED at the page's
//                            load and exits
//   bench_shell --measure M  runs the page's measurements, prints RESULT
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.h"
#include "lib/dispatch.h"
#include "lib/setup.h"
#include "lib/state.h"
#include "shell/shell.h"

extern char** environ;

namespace qxr::shell {
EmbeddedAssetTable bench_assets_table();
}

namespace {

using namespace qxr;
using Clock = std::chrono::steady_clock;

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The shell, as start-up builds it, with three bench commands.

int run_shell_child(bool startup) {
  auto state = build_managed_state();
  if (!state) return 2;
  auto dispatcher = std::make_shared<Dispatcher>();
  register_all_commands(*dispatcher);
  auto context = shell::build_app_context(shell::bench_assets_table());
  context.config.identifier = "com.quorvella.ai.bench.p" + std::to_string(::getpid());
  if (!startup) context.config.windows.at(0).url = "bench.html";
  shell::ShellHooks hooks;
  hooks.state = *state;
  hooks.setup = setup_app;
  hooks.second_instance = on_second_instance;
  hooks.dispatch = [dispatcher](Call call) {
    if (call.name == "bench_bytes") {
      call.reply.ok(Json(call.body.is_bytes() ? call.body.bytes().size() : 0));
    } else if (call.name == "bench_emit") {
      auto count = Args(call).req<std::int64_t>("count");
      std::thread([app = call.app, n = count.value_or(0)] {
        for (std::int64_t i = 0; i < n; ++i) (void)app.emit("bench-tick", Json(i));
      }).detach();
      call.reply.ok(Json());
    } else if (call.name == "bench_report") {
      print("RESULT " + json::compact(call.body.json()));
      call.reply.ok(Json());
      shell::request_quit(0);
    } else {
      return dispatcher->dispatch(std::move(call));
    }
    return true;
  };
  if (startup)
    hooks.page_loaded = [] {
      print("LOADED");
      std::_Exit(0);
    };
  auto status = shell::run_shell(std::move(context), std::move(hooks), {"bench_shell"});
  return status ? *status : 1;
}

// ---------------------------------------------------------------------------
// A bare WebKitGTK window: one custom scheme serving the page and answering
// fetches directly, events as one script evaluation each.

const shell::EmbeddedAssetTable* g_bare_assets = nullptr;
WebKitWebView* g_bare_view = nullptr;

void bare_answer(WebKitURISchemeRequest* request, std::string body, const char* type) {
  auto* text = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string bare_body(WebKitURISchemeRequest* request) {
  std::string out;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return out;
  char chunk[65536];
  gssize n;
  while ((n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr)) > 0)
    out.append(chunk, static_cast<std::size_t>(n));
  g_object_unref(stream);
  return out;
}

void bare_serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/ping") return bare_answer(request, "null", "application/json");
  if (path == "/bytes")
    return bare_answer(request, std::to_string(bare_body(request).size()), "application/json");
  if (path == "/report") {
    print("RESULT " + bare_body(request));
    bare_answer(request, "null", "application/json");
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return;
  }
  if (path == "/emit") {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    long count = std::atol(uri.substr(uri.find('?') + 1).c_str());
    std::thread([count] {
      for (long i = 0; i < count; ++i)
        g_idle_add(
            [](gpointer data) -> gboolean {
              std::string script =
                  "window.__bareTick(" + std::to_string(reinterpret_cast<long>(data)) + ")";
              webkit_web_view_evaluate_javascript(g_bare_view, script.c_str(), -1, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr);
              return G_SOURCE_REMOVE;
            },
            reinterpret_cast<gpointer>(i));
    }).detach();
    return bare_answer(request, "null", "application/json");
  }
  const auto* asset = g_bare_assets->find(shell::asset_key(path));
  auto content = asset ? shell::decompress(*asset) : Result<std::string>(Err("missing"));
  bare_answer(request, content ? *content : "",
              std::string(shell::content_type(shell::asset_key(path))).c_str());
}

int run_bare_child(bool startup) {
  static const auto assets = shell::bench_assets_table();
  g_bare_assets = &assets;
  gtk_init(nullptr, nullptr);
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  webkit_web_context_register_uri_scheme(web, "bare", bare_serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), "bare");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  g_bare_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_bare_view));
  if (startup)
    g_signal_connect(g_bare_view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       print("LOADED");
                       std::_Exit(0);
                     }),
                     nullptr);
  webkit_web_view_load_uri(g_bare_view,
                           startup ? "bare://localhost/index.html" : "bare://localhost/bare.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---------------------------------------------------------------------------
// The driver.

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn_self(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Child c;
  if (posix_spawn(&c.pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// The first line of the child's output that starts with `prefix`.
std::optional<std::string> await_line(Child& c, const std::string& prefix, int timeout_ms) {
  std::string buffer;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{c.out, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(c.out, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void finish(Child& c) {
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, nullptr, 0);
  ::close(c.out);
}

double startup_ms(const std::string& mode) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    Child c = spawn_self({"--startup", mode});
    auto line = await_line(c, "LOADED", 20000);
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    finish(c);
    if (line) runs.push_back(ms);
  }
  if (runs.empty()) return -1;
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

Json measure(const std::string& mode) {
  Child c = spawn_self({"--measure", mode});
  auto line = await_line(c, "RESULT ", 120000);
  finish(c);
  if (!line) return Json::object();
  auto parsed = json::parse(*line);
  return parsed ? *parsed : Json::object();
}

pid_t start_xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::string fd = std::to_string(fds[1]);
  std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", fd,   "-screen", "0",
                                   "1280x1024x24",  "-nolisten",  "tcp"};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char number[32] = {};
  ssize_t n = ::read(fds[0], number, sizeof number - 1);
  ::close(fds[0]);
  if (n <= 0) return -1;
  std::string display = ":" + std::string(number, static_cast<std::size_t>(n));
  display.erase(display.find_last_not_of("\n") + 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  return pid;
}

std::string figure(const Json& j, const char* key, const char* format) {
  if (!j.contains(key)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, format, j[key].get<double>());
  return text;
}

int drive() {
  pid_t xvfb = -1;
  if (std::getenv("DISPLAY") == nullptr) xvfb = start_xvfb();
  ::setenv("NO_AT_BRIDGE", "1", 1);
  const double shell_start = startup_ms("shell");
  const double bare_start = startup_ms("bare");
  const Json shell = measure("shell");
  const Json bare = measure("bare");
  if (xvfb > 0) {
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
  }
  std::printf("%-40s %14s %14s %s\n", "figure", "shell", "bare webkit", "target");
  std::printf("%-40s %14s %14s %s\n", "small command round trip, median (ms)",
              figure(shell, "roundTripMedianMs", "%.3f").c_str(),
              figure(bare, "roundTripMedianMs", "%.3f").c_str(), "< 1.5");
  std::printf("%-40s %14s %14s\n", "small command round trip, p90 (ms)",
              figure(shell, "roundTripP90Ms", "%.3f").c_str(),
              figure(bare, "roundTripP90Ms", "%.3f").c_str());
  std::printf("%-40s %14s %14s %s\n", "1 MiB raw-body upload (MB/s)",
              figure(shell, "uploadMBps", "%.1f").c_str(),
              figure(bare, "uploadMBps", "%.1f").c_str(), ">= 40");
  std::printf("%-40s %14s %14s\n", "events delivered to the page (per s)",
              figure(shell, "eventsPerSecond", "%.0f").c_str(),
              figure(bare, "eventsPerSecond", "%.0f").c_str());
  std::printf("%-40s %14.0f %14.0f %s\n", "process start to page load (ms)", shell_start,
              bare_start, "< 1500");
  return shell.empty() || bare.empty() || shell_start < 0 || bare_start < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--startup") == 0)
    return std::strcmp(argv[2], "bare") == 0 ? run_bare_child(true) : run_shell_child(true);
  if (argc == 3 && std::strcmp(argv[1], "--measure") == 0)
    return std::strcmp(argv[2], "bare") == 0 ? run_bare_child(false) : run_shell_child(false);
  return drive();
}
