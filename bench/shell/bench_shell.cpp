// bench_shell: the shell's bridge and events in the real webview, and the
// program's own start, each beside the same figure for a bare WebKitGTK
// window with one custom scheme, measured in the same run.
//
//   bench_shell [--pairs N] [--startup-only | --bridge-only]
//                            runs everything and prints the tables; starts
//                            its own Xvfb when DISPLAY is unset and its own
//                            session bus when there is none. N pairs per
//                            start-up method (15) and N rounds of the
//                            bridge (7); --startup-only skips the bridge
//                            figures, --bridge-only measures only them.
//                            BENCH_SHELL_EVERY_START=1 also prints every
//                            start's figures.
//   bench_shell --startup bare  a bare window showing the product's page;
//                            prints MAPPED and LOADED as they happen
//   bench_shell --measure M  (M = shell | bare) runs the page's
//                            measurements, prints RESULT
//   bench_shell --in-session PROGRAM ARGS...
//                            inside dbus-run-session: unlocks and starts
//                            gnome-keyring, then runs PROGRAM as a child
//
// The start is measured two ways, each in interleaved pairs (program, bare
// window, the order swapped each pair, after one pair not counted):
//
//   1. From the spawn of each process, in the bench's home and on its bus:
//      the program is quorvella-ai itself, whose debug start-up steps say
//      when its window is mapped and its page loaded.
//   2. As a new user meets it: each start in its own dbus-run-session with
//      gnome-keyring unlocked and a fresh empty home; the GTK module
//      qxr-startup-marks notes the first toplevel map-event and the first
//      WEBKIT_LOAD_FINISHED inside the process, in milliseconds since the
//      kernel started it. The bare window runs with the program's webview
//      settings.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../figure.h"
#include "app/all_commands.h"
#include "app/setup.h"
#include "app/state.h"
#include "core/process_age.h"
#include "dispatch/dispatch.h"
#include "shell/shell.h"
#include "shell/webview_settings_gtk.h"
#include "video/ffmpeg.h"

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

// BENCH_SHELL_HOLD=1 keeps a measuring child running after its report
// (until it is ended), so that a profiler can dump what its web process
// counted before the process goes.
bool hold_after_report() {
  return std::getenv("BENCH_SHELL_HOLD") != nullptr;
}

// The time on a CPU, in nanoseconds, of this process (`ui`) and of it with
// every process below it (`tree`: the web and network processes, their
// sandbox and any child of the program), from each thread's schedstat.
Json process_tree_cpu() {
  auto task_sum = [](const std::string& proc) {
    double ns = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
      unsigned long long on_cpu = 0;
      if (std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "re")) {
        if (std::fscanf(f, "%llu", &on_cpu) == 1) ns += static_cast<double>(on_cpu);
        std::fclose(f);
      }
    }
    return ns;
  };
  // Every process's parent, to find this one's descendants.
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((entry.path() / "stat").c_str(), "re");
    if (f == nullptr) continue;
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(text, ')');  // the name may hold blanks
    int parent = 0;
    if (n > 0 && close != nullptr && std::sscanf(close + 1, " %*c %d", &parent) == 1)
      parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> tree = {::getpid()};
  for (std::size_t at = 0; at < tree.size(); ++at)
    for (const auto& [pid, parent] : parents)
      if (parent == tree[at]) tree.push_back(pid);
  const double ui = task_sum("/proc/self");
  double all = ui;
  for (std::size_t at = 1; at < tree.size(); ++at)
    all += task_sum("/proc/" + std::to_string(tree[at]));
  return Json{{"ui", ui}, {"tree", all}};
}

// When each small command reached the window's process: between the page's
// two readings of the CPU time, or every one when the page only makes calls
// (its query "calls=N"). Calls follow one another, so the gap between two
// arrivals is one whole round trip, timed on a clock far finer than the
// page's (whose 1 ms steps make a mean of 25 calls move by 40 us). Window
// thread only.
struct Arrivals {
  std::vector<std::int64_t> ns;
  int readings = 0;  // of the CPU time, so far

  void call() {
    if (readings < 2) ns.push_back(monotonic_ns());
  }
  void cpu_read() {
    if (readings++ == 0) ns.clear();
  }
  // The report with the round trip's median and 90th percentile from the
  // arrivals in place of the page's own; the page's stay beside them.
  Json with_trips(Json report) const {
    if (ns.size() < 3 || !report.is_object()) return report;
    std::vector<double> gaps;
    for (std::size_t i = 1; i < ns.size(); ++i) gaps.push_back((ns[i] - ns[i - 1]) / 1e6);
    std::sort(gaps.begin(), gaps.end());
    if (report.contains("roundTripMedianMs"))
      report["pageRoundTripMedianMs"] = report["roundTripMedianMs"];
    if (report.contains("roundTripP90Ms")) report["pageRoundTripP90Ms"] = report["roundTripP90Ms"];
    report["roundTripMedianMs"] = gaps[gaps.size() / 2];
    report["roundTripP90Ms"] = gaps[gaps.size() * 9 / 10];
    return report;
  }

 private:
  static std::int64_t monotonic_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
};
Arrivals g_arrivals;

// ---------------------------------------------------------------------------
// The shell, as start-up builds it, with five bench commands.

int run_shell_child(const std::string& query) {
  auto state = build_managed_state();
  if (!state) return 2;
  auto dispatcher = std::make_shared<Dispatcher>();
  register_all_commands(*dispatcher);
  auto context = shell::build_app_context(shell::bench_assets_table());
  context.config.identifier = "com.quorvella.ai.bench.p" + std::to_string(::getpid());
  context.config.windows.at(0).url = "bench.html" + query;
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
    } else if (call.name == "bench_cpu") {
      g_arrivals.cpu_read();
      call.reply.ok(process_tree_cpu());
    } else if (call.name == "bench_settled") {
      // Answers once the set-up hook's encoder probe (which waits for the
      // first page, then runs FFmpeg three times) is over, so that the
      // figures are of the bridge and not of the start's last work.
      std::thread([reply = call.reply] {
        video::run_encoder_probe();
        reply.ok(Json());
      }).detach();
    } else if (call.name == "bench_report") {
      print("RESULT " + json::compact(g_arrivals.with_trips(call.body.json())));
      call.reply.ok(Json());
      if (!hold_after_report()) shell::request_quit(0);
    } else {
      if (call.name == "is_msix_packaged") g_arrivals.call();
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

// The second scheme's answer to a cross-origin call: the response object
// with the one header such a call needs, as the shell's bridge answers.
void bare_answer_cross(WebKitURISchemeRequest* request, const std::string& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "bare://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// bareipc://localhost/ping: the cross-origin calls of the bare page.
void bare_serve_cross(WebKitURISchemeRequest* request, gpointer) {
  g_arrivals.call();
  if (std::getenv("BENCH_SHELL_TRACE") != nullptr)
    std::fprintf(stderr, "bareipc %s %s\n", webkit_uri_scheme_request_get_http_method(request),
                 webkit_uri_scheme_request_get_path(request));
  bare_answer_cross(request, "null");
}

void bare_serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/ping") {
    g_arrivals.call();
    return bare_answer(request, "null", "application/json");
  }
  if (path == "/cpu") {
    g_arrivals.cpu_read();
    return bare_answer(request, json::compact(process_tree_cpu()), "application/json");
  }
  if (path == "/bytes")
    return bare_answer(request, std::to_string(bare_body(request).size()), "application/json");
  if (path == "/report") {
    auto report = json::parse(bare_body(request));
    print("RESULT " + json::compact(g_arrivals.with_trips(report ? *report : Json::object())));
    bare_answer(request, "null", "application/json");
    if (!hold_after_report())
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

// The bare window's own steps, named as the program's start-up steps, for
// comparing the two phase by phase.
// Each line: "STEP name MS CPU QUEUED", the milliseconds since the process
// started, and the window thread's time on a CPU and waiting for one.
void bare_step(const char* step) {
  unsigned long long on_cpu = 0, queued = 0;
  if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "re")) {
    if (std::fscanf(f, "%llu %llu", &on_cpu, &queued) != 2) on_cpu = queued = 0;
    std::fclose(f);
  }
  char line[128];
  std::snprintf(line, sizeof line, "STEP %s %.1f %.1f %.1f", step, core::process_age_ms(),
                on_cpu / 1e6, queued / 1e6);
  print(line);
}

int run_bare_child(bool startup, const std::string& kind = "same", const std::string& query = "") {
  if (startup) bare_step("main entered");
  static const auto assets = shell::bench_assets_table();
  g_bare_assets = &assets;
  gtk_init(nullptr, nullptr);
  if (startup) bare_step("gtk initialised");
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  webkit_web_context_register_uri_scheme(web, "bare", bare_serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), "bare");
  webkit_web_context_register_uri_scheme(web, "bareipc", bare_serve_cross, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), "bareipc");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  // The program's webview settings, so that both run the page alike.
  WebKitSettings* settings = shell::new_webview_settings(shell::WindowSettings{});
  g_bare_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_bare_view));
  if (startup) {
    bare_step("webview created");
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       bare_step("window mapped");
                       print("MAPPED");
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(g_bare_view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       bare_step("page loaded");
                       print("LOADED");
                       std::_Exit(0);
                     }),
                     nullptr);
  }
  const std::string page =
      startup ? "bare://localhost/index.html" : "bare://localhost/bare.html?kind=" + kind + query;
  webkit_web_view_load_uri(g_bare_view, page.c_str());
  gtk_widget_show_all(window);
  if (startup) bare_step("page requested");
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
  // Where they are known (the second method): the window thread's time on
  // a CPU and runnable but waiting for one, by each of the two moments.
  double mapped_cpu = -1, mapped_queued = -1;
  double loaded_cpu = -1, loaded_queued = -1;
  // Where they are known (the second method): the window thread's page
  // faults by each of the two moments.
  double mapped_faults = -1, loaded_faults = -1;
  // Where they are known (the first method): every start-up step the
  // process told of, in its order, with the window thread's times by then.
  struct Step {
    std::string name;
    double ms, cpu, queued;
  };
  std::vector<Step> steps;
};

// A start-up step from a line of the child's output: the program's
// `step="NAME" ms=MS cpu_ms=CPU queued_ms=QUEUED` (the milliseconds since
// its process started) or the bare window's `STEP NAME MS CPU QUEUED`.
std::optional<StartTimes::Step> parse_step(const std::string& line) {
  StartTimes::Step step{};
  if (line.starts_with("STEP ")) {
    // The name holds blanks; the three figures end the line.
    std::size_t end = line.size();
    double figures[3];
    for (int i = 2; i >= 0; --i) {
      const std::size_t blank = line.rfind(' ', end - 1);
      if (blank == std::string::npos || blank < 5) return std::nullopt;
      figures[i] = std::atof(line.substr(blank + 1, end - blank - 1).c_str());
      end = blank;
    }
    step.name = line.substr(5, end - 5);
    step.ms = figures[0], step.cpu = figures[1], step.queued = figures[2];
    return step;
  }
  const auto at = line.find("step=\"");
  if (at == std::string::npos) return std::nullopt;
  const auto close = line.find('"', at + 6);
  if (close == std::string::npos) return std::nullopt;
  step.name = line.substr(at + 6, close - at - 6);
  auto field = [&](const char* key) {
    const auto k = line.find(key, close);
    return k == std::string::npos ? -1.0 : std::atof(line.c_str() + k + std::strlen(key));
  };
  step.ms = field(" ms="), step.cpu = field(" cpu_ms="), step.queued = field(" queued_ms=");
  return step;
}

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
    auto line = await_text(c, buffer, "", deadline);
    if (!line) break;
    if (auto step = parse_step(*line)) out.steps.push_back(std::move(*step));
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

// Where the starts told of their steps: each step's medians, in the
// program's order, beside the bare window's step of the same name, with the
// window thread's time on a CPU, waiting for one and blocked by then.
void print_steps(const std::vector<StartTimes>& program, const std::vector<StartTimes>& bare) {
  const auto first = std::find_if(program.begin(), program.end(),
                                  [](const StartTimes& t) { return !t.steps.empty(); });
  if (first == program.end()) return;
  struct Medians {
    double ms = -1, cpu = -1, queued = -1, blocked = -1;
  };
  auto medians = [](const std::vector<StartTimes>& starts, const std::string& name) {
    std::vector<double> ms, cpu, queued, blocked;
    for (const auto& t : starts)
      for (const auto& s : t.steps)
        if (s.name == name) {
          ms.push_back(s.ms), cpu.push_back(s.cpu), queued.push_back(s.queued);
          if (s.cpu >= 0 && s.queued >= 0) blocked.push_back(s.ms - s.cpu - s.queued);
          break;
        }
    return Medians{median(ms), median(cpu), median(queued), median(blocked)};
  };
  std::printf(
      "\nstart-up steps, medians (ms since the process started; the window thread by "
      "then: on a CPU, waiting for one, blocked)\n");
  std::printf("%-32s %8s %8s %8s %8s   %8s %8s %8s %8s\n", "step", "program", "cpu", "queued",
              "blocked", "bare", "cpu", "queued", "blocked");
  auto cell = [](double v) { return v < 0 ? std::string("-") : bench::fmt("%.0f", v); };
  for (const auto& step : first->steps) {
    const Medians p = medians(program, step.name), b = medians(bare, step.name);
    std::printf("%-32s %8s %8s %8s %8s   %8s %8s %8s %8s\n", step.name.c_str(), cell(p.ms).c_str(),
                cell(p.cpu).c_str(), cell(p.queued).c_str(), cell(p.blocked).c_str(),
                cell(b.ms).c_str(), cell(b.cpu).c_str(), cell(b.queued).c_str(),
                cell(b.blocked).c_str());
  }
}

// Program and bare window in interleaved pairs (after one pair that warms
// the caches and is not counted); prints both medians and their ratios
// under `title`. Answers whether every start was measured.
bool startup_pairs(const std::string& title, int pairs, const std::function<StartTimes()>& program,
                   const std::function<StartTimes()>& bare) {
  std::vector<StartTimes> program_starts, bare_starts;
  const std::string load_before = load_average();
  program();  // warms the caches for both; not counted
  bare();
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) program_starts.push_back(program());
    bare_starts.push_back(bare());
    if (i % 2 == 1) program_starts.push_back(program());
  }
  std::printf("%s, %d interleaved pairs (load average before: %s, after: %s, %ld cores)\n",
              title.c_str(), pairs, load_before.c_str(), load_average().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-40s %14s %14s %8s %s\n", "figure (median, ms)", "program", "bare webkit", "ratio",
              "target");
  // The blocked time is what is left of the moment once the thread's time
  // on a CPU and in a run queue are taken off.
  auto blocked = [](double at, double cpu, double queued) {
    return at < 0 || cpu < 0 || queued < 0 ? -1 : at - cpu - queued;
  };
  const struct {
    const char* name;
    std::function<double(const StartTimes&)> figure;
    const char* target;
  } rows[] = {
      {"window mapped", [](const StartTimes& t) { return t.mapped; }, "<= 1.10"},
      {"page loaded", [](const StartTimes& t) { return t.loaded; }, "<= 1.10"},
      {"  by mapped: window thread on a CPU", [](const StartTimes& t) { return t.mapped_cpu; }, ""},
      {"  by mapped: waiting for a CPU", [](const StartTimes& t) { return t.mapped_queued; }, ""},
      {"  by mapped: blocked",
       [&](const StartTimes& t) { return blocked(t.mapped, t.mapped_cpu, t.mapped_queued); }, ""},
      {"  by mapped: window thread's page faults",
       [](const StartTimes& t) { return t.mapped_faults; }, ""},
      {"  by loaded: window thread on a CPU", [](const StartTimes& t) { return t.loaded_cpu; }, ""},
      {"  by loaded: waiting for a CPU", [](const StartTimes& t) { return t.loaded_queued; }, ""},
      {"  by loaded: blocked",
       [&](const StartTimes& t) { return blocked(t.loaded, t.loaded_cpu, t.loaded_queued); }, ""},
      {"  by loaded: window thread's page faults",
       [](const StartTimes& t) { return t.loaded_faults; }, ""},
  };
  const bool every = std::getenv("BENCH_SHELL_EVERY_START") != nullptr;
  bool complete = true;
  for (const auto& r : rows) {
    std::vector<double> p, b;
    for (const auto& t : program_starts) p.push_back(r.figure(t));
    for (const auto& t : bare_starts) b.push_back(r.figure(t));
    const bool main_row = *r.target != '\0';
    if (main_row)
      for (double x : p) complete = complete && x >= 0;
    if (main_row)
      for (double x : b) complete = complete && x >= 0;
    const double pm = median(p), bm = median(b);
    if (!main_row && pm < 0 && bm < 0) continue;  // not known in this method
    std::printf("%-40s %14.0f %14.0f %8.3f %s\n", r.name, pm, bm, bm > 0 ? pm / bm : -1, r.target);
    if (main_row)
      bench::figure(title + ", " + r.name + ", ratio to bare webkit",
                    bench::fmt("%.3f", bm > 0 ? pm / bm : -1), r.target, bm > 0 && pm / bm <= 1.10);
    if (!every) continue;
    std::printf("    program:");
    for (double x : p) std::printf(" %.0f", x);
    std::printf("\n    bare:   ");
    for (double x : b) std::printf(" %.0f", x);
    std::printf("\n");
  }
  print_steps(program_starts, bare_starts);
  std::fflush(stdout);
  return complete;
}

// The first method: from each process's spawn, in the bench's own home and
// on its own bus, as the lines that tell of each step reach the bench.
bool spawn_timed_pairs(int pairs) {
  return startup_pairs(
      "start-up from spawn (shared home and bus)", pairs,
      [] {
        return time_start({QXR_PROGRAM_PATH}, "step=\"window mapped\"", "step=\"page loaded\"");
      },
      [] {
        return time_start({"/proc/self/exe", "--startup", "bare"}, "MAPPED", "LOADED");
      });
}

// ---------------------------------------------------------------------------
// The second method: start-up as a new user meets it. Every start runs in a
// session of its own (dbus-run-session, gnome-keyring started and unlocked)
// with a fresh empty home (its XDG data, config and cache folders inside
// it, a TMPDIR and a runtime folder of its own), and the GTK module
// startup_marks notes the window mapped and the page loaded from inside the
// process, as milliseconds since the kernel started it.

// The environment the bench was started with, before drive() changes it.
std::vector<std::string> g_first_environment;

// Inside dbus-run-session: unlocks and starts the keyring as a login
// session does, then runs `argv` as a child (so that its start time is its
// own) and answers its exit status.
int run_in_session(char** argv) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char unlock_path[] = "/usr/bin/gnome-keyring-daemon", unlock[] = "--unlock",
       components[] = "--components=secrets";
  char* unlock_argv[] = {unlock_path, unlock, components, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, unlock_path, &actions, nullptr, unlock_argv, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  constexpr char kPassword[] = "bench-keyring";  // a login keyring needs one
  (void)!::write(in[1], kPassword, sizeof kPassword - 1);
  ::close(in[1]);
  ::waitpid(pid, nullptr, 0);

  // --start prints the variables that name the running daemon.
  Child started = spawn({unlock_path, "--start", components});
  std::string said;
  char chunk[1024];
  for (ssize_t n; (n = ::read(started.out, chunk, sizeof chunk)) > 0;)
    said.append(chunk, static_cast<std::size_t>(n));
  ::close(started.out);
  ::waitpid(started.pid, nullptr, 0);
  for (std::size_t at = 0; at < said.size();) {
    std::size_t nl = said.find('\n', at);
    std::string line = said.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? said.size() : nl + 1;
    if (auto eq = line.find('='); eq != std::string::npos && eq > 0)
      ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }

  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string executable_path() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// One start of `argv` in a session and home of its own; `quiet` sends its
// output to /dev/null.
StartTimes fresh_start(const std::vector<std::string>& argv, bool quiet) {
  StartTimes out;
  char home_template[] = "/tmp/bench-fresh.XXXXXX";
  if (::mkdtemp(home_template) == nullptr) return out;
  const std::string home(home_template);
  const std::string marks = home + "/startup-marks";
  if (::mkdir((home + "/tmp").c_str(), 0700) != 0 ||
      ::mkdir((home + "/runtime").c_str(), 0700) != 0 || ::mkfifo(marks.c_str(), 0600) != 0)
    return out;
  // A writer of the bench's own keeps the FIFO from reading as closed
  // between the module's two lines.
  const int reader = ::open(marks.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(marks.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);

  std::vector<std::string> env;
  for (const auto& e : g_first_environment) {
    const std::string name = e.substr(0, e.find('='));
    static const char* const kReplaced[] = {
        "HOME",           "XDG_DATA_HOME", "XDG_CONFIG_HOME",   "XDG_CACHE_HOME",
        "XDG_STATE_HOME", "TMPDIR",        "XDG_RUNTIME_DIR",   "DBUS_SESSION_BUS_ADDRESS",
        "GTK_MODULES",    "DISPLAY",       "QXR_STARTUP_MARKS", "GNOME_KEYRING_CONTROL",
        "SSH_AUTH_SOCK",  "QXR_LOG"};
    if (std::none_of(std::begin(kReplaced), std::end(kReplaced),
                     [&](const char* r) { return name == r; }))
      env.push_back(e);
  }
  for (const std::string& e :
       {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
        "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_STATE_HOME=" + home + "/.local/state", "TMPDIR=" + home + "/tmp",
        "XDG_RUNTIME_DIR=" + home + "/runtime", std::string("GTK_MODULES=") + QXR_MARKS_MODULE,
        "QXR_STARTUP_MARKS=" + marks, std::string("DISPLAY=") + std::getenv("DISPLAY"),
        std::string("QXR_LOG=warn,app_lib::startup=debug")})
    env.push_back(e);
  std::vector<char*> raw_env;
  for (auto& e : env) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);

  std::vector<std::string> full = {"/usr/bin/dbus-run-session", "--", executable_path(),
                                   "--in-session"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> raw;
  for (auto& a : full) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Quiet, standard output comes to the bench, which reads the start-up
  // steps from it.
  int out_pipe[2] = {-1, -1};
  if (quiet && ::pipe2(out_pipe, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A process group of its own, ended as one.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), raw_env.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);

  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string buffer, said;
  // The steps the process's standard output tells of, as they come.
  auto read_said = [&](bool wait) {
    if (out_pipe[0] < 0) return;
    pollfd p{out_pipe[0], POLLIN, 0};
    while (::poll(&p, 1, wait ? 50 : 0) > 0) {
      char chunk[4096];
      ssize_t n = ::read(out_pipe[0], chunk, sizeof chunk);
      if (n <= 0) break;
      said.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = said.find('\n'); nl != std::string::npos; nl = said.find('\n')) {
        if (auto step = parse_step(said.substr(0, nl))) out.steps.push_back(std::move(*step));
        said.erase(0, nl + 1);
      }
    }
  };
  while (spawned && (out.mapped < 0 || out.loaded < 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p[2] = {{reader, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
    if (left.count() <= 0 ||
        ::poll(p, out_pipe[0] >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0)
      break;
    read_said(false);
    if ((p[0].revents & POLLIN) == 0) continue;
    char chunk[256];
    ssize_t n = ::read(reader, chunk, sizeof chunk);
    if (n <= 0) continue;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      double ms = -1, cpu = -1, queued = -1, faults = -1;
      char what[16] = {};
      if (std::sscanf(line.c_str(), "%15s %lf %lf %lf %lf", what, &ms, &cpu, &queued, &faults) != 5)
        continue;
      if (std::strcmp(what, "mapped") == 0 && out.mapped < 0)
        out.mapped = ms, out.mapped_cpu = cpu, out.mapped_queued = queued,
        out.mapped_faults = faults;
      if (std::strcmp(what, "loaded") == 0 && out.loaded < 0)
        out.loaded = ms, out.loaded_cpu = cpu, out.loaded_queued = queued,
        out.loaded_faults = faults;
    }
  }
  // The step of the page loaded may follow the mark of it.
  read_said(true);
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  if (spawned) {
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(reader);
  ::close(writer);
  // Processes of earlier sessions that left the group (the keyring daemon,
  // the web processes) come to the bench when they end.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  const std::string remove = "rm -rf '" + home + "'";
  if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home.c_str());
  return out;
}

bool fresh_home_pairs(int pairs) {
  // Orphans of the sessions are the bench's to reap.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const bool quiet = std::getenv("BENCH_SHELL_VERBOSE") == nullptr;
  return startup_pairs(
      "start-up in a fresh home and session (times noted inside each process)", pairs,
      [quiet] { return fresh_start({QXR_PROGRAM_PATH}, quiet); },
      [quiet] {
        return fresh_start({executable_path(), "--startup", "bare"}, quiet);
      });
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

// The median of `key` over the runs that measured it; nothing without one.
std::optional<double> median_of(const std::vector<Json>& runs, const char* key) {
  std::vector<double> values;
  for (const auto& r : runs)
    if (r.contains(key)) values.push_back(r[key].get<double>());
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The sides the bridge figures compare: the shell, and the bare window's
// kinds of request, each adding one thing of the shell's request to the one
// before it (page/bare.html says what each does).
struct Side {
  const char* mode;   // for --measure
  const char* label;  // in the tables
};
constexpr Side kSides[] = {
    {"shell", "shell"},
    {"bare", "bare, same origin"},
    {"bare-cross", "bare, cross-origin"},
    {"bare-headers", "bare, + 2 headers"},
    {"bare-invoke", "bare, + invoke's parse"},
};
constexpr std::size_t kShell = 0, kBareSame = 1, kBareInvoke = 4;

// The bridge figures of `rounds` interleaved rounds (every side once a
// round, the order turned by one each round): each round's figures, then
// the medians, each kind's step from the one before, and the shell's
// ratios to the bare window making the same kind of request and to the
// same-origin one.
bool bridge_pairs(int rounds) {
  constexpr std::size_t n = std::size(kSides);
  std::vector<Json> runs[n];
  const std::string load_before = load_average();
  std::printf("%-6s %-24s %11s %11s %11s %11s %11s %11s\n", "round", "side", "trip med ms",
              "trip p90 ms", "ui cpu us", "tree cpu us", "upload MB/s", "events/s");
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t side = (k + static_cast<std::size_t>(i)) % n;
      Json r = measure(kSides[side].mode);
      runs[side].push_back(r);
      std::printf(
          "%-6d %-24s %11s %11s %11s %11s %11s %11s\n", i + 1, kSides[side].label,
          figure(r, "roundTripMedianMs", "%.3f").c_str(),
          figure(r, "roundTripP90Ms", "%.3f").c_str(), figure(r, "uiCpuPerCallUs", "%.1f").c_str(),
          figure(r, "treeCpuPerCallUs", "%.1f").c_str(), figure(r, "uploadMBps", "%.1f").c_str(),
          figure(r, "eventsPerSecond", "%.0f").c_str());
      std::fflush(stdout);
    }
  }
  std::printf("\nbridge, %d interleaved rounds (load average before: %s, after: %s, %ld cores)\n",
              rounds, load_before.c_str(), load_average().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-26s %10s %10s %10s %10s %10s %10s %12s\n", "small command round trip", "median ms",
              "p90 ms", "step", "shell/this", "ui cpu us", "tree cpu us", "shell/this");
  bool all = true;
  std::optional<double> trip[n];
  for (std::size_t side = 0; side < n; ++side) {
    trip[side] = median_of(runs[side], "roundTripMedianMs");
    all = all && trip[side];
  }
  const std::size_t order[] = {1, 2, 3, 4, 0};  // each bare kind, then the shell
  const auto shell_tree = median_of(runs[kShell], "treeCpuPerCallUs");
  auto text = [](const std::optional<double>& v, const char* format) {
    return v ? bench::fmt(format, *v) : std::string("-");
  };
  auto ratio = [](const std::optional<double>& a, const std::optional<double>& b) {
    return a && b && *b > 0 ? bench::fmt("%.3f", *a / *b) : std::string();
  };
  for (std::size_t at = 0; at < n; ++at) {
    const std::size_t side = order[at];
    const auto& before = at > 0 ? trip[order[at - 1]] : std::nullopt;
    const auto tree = median_of(runs[side], "treeCpuPerCallUs");
    std::printf("%-26s %10s %10s %10s %10s %10s %10s %12s\n", kSides[side].label,
                text(trip[side], "%.3f").c_str(),
                text(median_of(runs[side], "roundTripP90Ms"), "%.3f").c_str(),
                ratio(trip[side], before).c_str(),
                side != kShell ? ratio(trip[kShell], trip[side]).c_str() : "",
                text(median_of(runs[side], "uiCpuPerCallUs"), "%.1f").c_str(),
                text(tree, "%.1f").c_str(), side != kShell ? ratio(shell_tree, tree).c_str() : "");
  }
  std::printf("\n%-40s %14s %14s %8s\n", "figure (median of the rounds)", "shell", "bare, same",
              "ratio");
  for (const char* key : {"uploadMBps", "eventsPerSecond"}) {
    auto s = median_of(runs[kShell], key);
    auto b = median_of(runs[kBareSame], key);
    all = all && s && b;
    std::printf("%-40s %14s %14s %8s\n", key, s ? bench::fmt("%.3f", *s).c_str() : "-",
                b ? bench::fmt("%.3f", *b).c_str() : "-",
                s && b && *b != 0 ? bench::fmt("%.2f", *s / *b).c_str() : "-");
  }
  if (trip[kShell] && trip[kBareInvoke])
    bench::figure("small command round trip, shell / bare window making the same request",
                  bench::fmt("%.3f", *trip[kShell] / *trip[kBareInvoke]), "<= 1.10",
                  *trip[kShell] <= 1.10 * *trip[kBareInvoke]);
  if (trip[kShell] && trip[kBareSame])
    bench::figure("small command round trip, shell / bare window, same origin",
                  bench::fmt("%.3f", *trip[kShell] / *trip[kBareSame]), "<= 1.25",
                  *trip[kShell] <= 1.25 * *trip[kBareSame]);
  auto up_s = median_of(runs[kShell], "uploadMBps");
  auto up_b = median_of(runs[kBareSame], "uploadMBps");
  if (up_s && up_b)
    bench::figure("1 MiB raw-body upload, shell / bare", bench::fmt("%.2f", *up_s / *up_b), ">= 1",
                  *up_s >= *up_b);
  if (trip[kShell])
    bench::figure("small command round trip, median ms", bench::fmt("%.3f", *trip[kShell]), "< 1.5",
                  *trip[kShell] < 1.5);
  if (up_s)
    bench::figure("1 MiB raw-body upload, MB/s", bench::fmt("%.1f", *up_s), ">= 40", *up_s >= 40);
  return all;
}

int drive(int start_pairs, int rounds, bool startup_only, bool bridge_only) {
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

  if (bridge_only) {
    const bool measured = bridge_pairs(rounds);
    stop(bus);
    stop(xvfb);
    const std::string remove = "rm -rf '" + h + "'";
    if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home);
    return measured ? 0 : 1;
  }
  bool started = spawn_timed_pairs(start_pairs);
  std::printf("\n");
  started = fresh_home_pairs(start_pairs) && started;
  std::printf("\n");
  const bool measured = startup_only || bridge_pairs(rounds);
  stop(bus);
  stop(xvfb);
  const std::string remove = "rm -rf '" + h + "'";
  if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home);
  return started && measured ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--startup") == 0) return run_bare_child(true);
  if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "--measure") == 0) {
    const std::string mode = argv[2];
    std::string calls;
    if (argc == 5 && std::strcmp(argv[3], "--calls") == 0) calls = argv[4];
    if (mode == "shell") return run_shell_child(calls.empty() ? "" : "?calls=" + calls);
    if (mode == "bare")
      return run_bare_child(false, "same", calls.empty() ? "" : "&calls=" + calls);
    if (mode.starts_with("bare-"))
      return run_bare_child(false, mode.substr(5), calls.empty() ? "" : "&calls=" + calls);
    return 2;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--in-session") == 0) return run_in_session(argv + 2);
  for (char** e = environ; *e != nullptr; ++e) g_first_environment.emplace_back(*e);
  // A start moves by some 7% from one to the next: with 7 pairs the start's
  // median ratio moved by 5-10% between runs. A round of the bridge takes
  // far longer than a pair of starts, so it keeps 7.
  int start_pairs = 15;
  int rounds = 7;
  bool startup_only = false;
  bool bridge_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--startup-only") == 0) {
      startup_only = true;
    } else if (std::strcmp(argv[i], "--bridge-only") == 0) {
      bridge_only = true;
    } else if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
      start_pairs = rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--pairs N] [--startup-only | --bridge-only]\n", argv[0]);
      return 2;
    }
  }
  return drive(start_pairs, rounds, startup_only, bridge_only);
}
