// bench_shell: the shell's bridge and events in the real webview, and the
// program's own start, each beside the same figure for a bare WebKitGTK
// window with one custom scheme, measured in the same run.
//
//   bench_shell              runs everything and prints the tables; starts
//                            its own Xvfb when DISPLAY is unset and its own
//                            session bus when there is none
//   bench_shell --startup bare  a bare window showing the product's page;
//                            prints MAPPED and LOADED as they happen
//   bench_shell --measure M  (M = shell | bare) runs the page's
//                            measurements, prints RESULT
//
// The start is measured in interleaved pairs (program, bare window, the
// order swapped each pair) from the spawn of each process: the program is
// quorvella-ai itself, whose debug start-up steps say when its window is
// mapped and its page loaded.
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
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../figure.h"
#include "app/all_commands.h"
#include "app/setup.h"
#include "app/state.h"
#include "dispatch/dispatch.h"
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

int run_shell_child() {
  auto state = build_managed_state();
  if (!state) return 2;
  auto dispatcher = std::make_shared<Dispatcher>();
  register_all_commands(*dispatcher);
  auto context = shell::build_app_context(shell::bench_assets_table());
  context.config.identifier = "com.quorvella.ai.bench.p" + std::to_string(::getpid());
  context.config.windows.at(0).url = "bench.html";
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
  if (startup) {
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       print("MAPPED");
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(g_bare_view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       print("LOADED");
                       std::_Exit(0);
                     }),
                     nullptr);
  }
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

Child spawn(std::vector<std::string> argv) {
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

Child spawn_self(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv);
}

// The first line of the child's output that contains `text`, or nothing
// by the deadline; `buffer` keeps what was read beyond it.
std::optional<std::string> await_text(Child& c, std::string& buffer, const std::string& text,
                                      Clock::time_point deadline) {
  for (;;) {
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.find(text) != std::string::npos) return line;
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

// The first line of the child's output that starts with `prefix`, without it.
std::optional<std::string> await_line(Child& c, const std::string& prefix, int timeout_ms) {
  std::string buffer;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto line = await_text(c, buffer, prefix, deadline);
  if (!line || !line->starts_with(prefix)) return std::nullopt;
  return line->substr(prefix.size());
}

void finish(Child& c) {
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, nullptr, 0);
  ::close(c.out);
}

// From the spawn of a process to its window mapped and its page loaded, in
// milliseconds, each as the parent reads the line that tells of it.
struct StartTimes {
  double mapped = -1;
  double loaded = -1;
};

StartTimes time_start(std::vector<std::string> argv, const std::string& mapped,
                      const std::string& loaded) {
  const auto start = Clock::now();
  Child c = spawn(std::move(argv));
  std::string buffer;
  const auto deadline = start + std::chrono::seconds(30);
  StartTimes out;
  auto since = [&] {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // Either may come first: the page can finish before the window maps.
  bool seen_mapped = false, seen_loaded = false;
  while (!(seen_mapped && seen_loaded)) {
    auto line = await_text(c, buffer, seen_mapped ? loaded : seen_loaded ? mapped : "", deadline);
    if (!line) break;
    if (!seen_mapped && line->find(mapped) != std::string::npos) {
      seen_mapped = true;
      out.mapped = since();
    }
    if (!seen_loaded && line->find(loaded) != std::string::npos) {
      seen_loaded = true;
      out.loaded = since();
    }
  }
  finish(c);
  return out;
}

double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char text[128] = {};
  if (f != nullptr) {
    if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
    std::fclose(f);
  }
  std::string out(text);
  out.erase(out.find_last_not_of('\n') + 1);
  return out;
}

// Program and bare window in interleaved pairs; prints both medians and
// their ratio. Answers whether every start was measured.
bool startup_pairs(int pairs) {
  std::vector<double> program_mapped, program_loaded, bare_mapped, bare_loaded;
  const std::string load_before = load_average();
  auto program = [&] {
    auto t = time_start({QXR_PROGRAM_PATH}, "step=\"window mapped\"", "step=\"page loaded\"");
    program_mapped.push_back(t.mapped);
    program_loaded.push_back(t.loaded);
  };
  auto bare = [&] {
    auto t = time_start({"/proc/self/exe", "--startup", "bare"}, "MAPPED", "LOADED");
    bare_mapped.push_back(t.mapped);
    bare_loaded.push_back(t.loaded);
  };
  program();  // warms the caches for both; not counted
  bare();
  program_mapped.clear(), program_loaded.clear(), bare_mapped.clear(), bare_loaded.clear();
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      program();
      bare();
    } else {
      bare();
      program();
    }
  }
  std::printf("start-up, %d interleaved pairs (load average before: %s, after: %s, %ld cores)\n",
              pairs, load_before.c_str(), load_average().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-40s %14s %14s %8s %s\n", "figure (median, ms from spawn)", "program",
              "bare webkit", "ratio", "target");
  const struct {
    const char* name;
    const std::vector<double>& program;
    const std::vector<double>& bare;
    const char* target;
  } rows[] = {{"window mapped", program_mapped, bare_mapped, ""},
              {"page loaded", program_loaded, bare_loaded, "<= 1.10"}};
  bool complete = true;
  for (const auto& r : rows) {
    const double p = median(r.program), b = median(r.bare);
    std::printf("%-40s %14.0f %14.0f %8.3f %s\n", r.name, p, b, b > 0 ? p / b : -1, r.target);
    if (*r.target != '\0')
      bench::figure(std::string("start-up, ") + r.name + ", ratio to bare webkit",
                    bench::fmt("%.3f", b > 0 ? p / b : -1), r.target, b > 0 && p / b <= 1.10);
    for (double x : r.program) complete = complete && x >= 0;
    for (double x : r.bare) complete = complete && x >= 0;
  }
  return complete;
}

Json measure(const std::string& mode) {
  Child c = spawn_self({"--measure", mode});
  auto line = await_line(c, "RESULT ", 120000);
  finish(c);
  if (!line) return Json::object();
  auto parsed = json::parse(*line);
  return parsed ? *parsed : Json::object();
}

// Starts the program `argv_for(fd)` names, its stderr to /dev/null, and
// reads what it first writes to the pipe whose write end is `fd` (at most
// `max` - 1 bytes), its trailing newlines trimmed, into `said`. -1 on failure.
pid_t spawn_announcing(const std::function<std::vector<std::string>(const std::string&)>& argv_for,
                       std::size_t max, std::string& said) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::vector<std::string> argv = argv_for(std::to_string(fds[1]));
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
  std::vector<char> buffer(max, '\0');
  ssize_t n = ::read(fds[0], buffer.data(), max - 1);
  ::close(fds[0]);
  if (n <= 0) return -1;
  said.assign(buffer.data(), static_cast<std::size_t>(n));
  said.erase(said.find_last_not_of("\n") + 1);
  return pid;
}

pid_t start_xvfb() {
  std::string number;
  pid_t pid = spawn_announcing(
      [](const std::string& fd) {
        return std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", fd,   "-screen", "0",
                                        "1280x1024x24",  "-nolisten",  "tcp"};
      },
      32, number);
  if (pid < 0) return -1;
  std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  return pid;
}

std::string figure(const Json& j, const char* key, const char* format) {
  if (!j.contains(key)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, format, j[key].get<double>());
  return text;
}

// A private session bus for the run, as a desktop session has one.
pid_t start_bus() {
  std::string text;
  pid_t pid = spawn_announcing(
      [](const std::string& fd) {
        return std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                        "--nopidfile", "--print-address=" + fd};
      },
      512, text);
  if (pid < 0) return -1;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

int drive() {
  // A home of its own, so that nothing of the user's is read or written
  // (the bus's services started on demand get it too).
  char home[] = "/tmp/bench-shell.XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  const std::string h(home);
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
  ::setenv("QXR_LOG", "warn,app_lib::startup=debug", 1);
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("SENTRY_DSN");
  ::setenv("NO_AT_BRIDGE", "1", 1);
  pid_t xvfb = -1, bus = -1;
  if (std::getenv("DISPLAY") == nullptr) xvfb = start_xvfb();
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) bus = start_bus();

  const bool started = startup_pairs(7);
  const Json shell = measure("shell");
  const Json bare = measure("bare");
  stop(bus);
  stop(xvfb);
  const std::string remove = "rm -rf '" + h + "'";
  if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home);
  std::printf("\n%-40s %14s %14s %s\n", "figure", "shell", "bare webkit", "target");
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
  if (shell.contains("roundTripMedianMs"))
    bench::figure("small command round trip, median ms", figure(shell, "roundTripMedianMs", "%.3f"),
                  "< 1.5", shell["roundTripMedianMs"].get<double>() < 1.5);
  if (shell.contains("uploadMBps"))
    bench::figure("1 MiB raw-body upload, MB/s", figure(shell, "uploadMBps", "%.1f"), ">= 40",
                  shell["uploadMBps"].get<double>() >= 40);
  return shell.empty() || bare.empty() || !started ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--startup") == 0) return run_bare_child(true);
  if (argc == 3 && std::strcmp(argv[1], "--measure") == 0)
    return std::strcmp(argv[2], "bare") == 0 ? run_bare_child(false) : run_shell_child();
  return drive();
}
