// qxr-shell-harness: the real shell and webview with a test page.
//
// QXR_TEST_MODE=page    loads /test.html, which runs its checks through the
//                       bridge; prints them, "N passed, N failed", and exits
//                       with 0 only when nothing failed.
// QXR_TEST_MODE=listen  loads /listener.html, which listens for
//                       "deep-link-received"; prints "READY" once it listens
//                       and "EVENT <payload>" for each event. Later starts
//                       with the same QXR_TEST_APP_ID are second instances.
// QXR_TEST_MODE=index   loads the product's /index.html and checks from
//                       outside that it shows the name and version it read
//                       through the bridge and lists an event it received.
// QXR_TEST_MODE=bodies  loads /bodies.html, which sends bodies of extreme
//                       depth and width through the bridge; reports as "page".
// QXR_TEST_MODE=fetches  loads /fetches.html, which opens fetches of an
//                       endless body (served by a child process) that it
//                       never reads, reloads, and compares the process's
//                       threads, sockets and memory; reports as "page".
// QXR_TEST_MODE=websockets  loads /websockets.html, which drives the
//                       websocket and HTTP plug-ins against servers of a
//                       child process (a flood of messages, a 16 MiB
//                       message, an oversized one, a handshake that
//                       trickles in, servers that never answer), then
//                       reloads with large calls still being read;
//                       reports as "page".
// QXR_TEST_MODE=lifecycle  loads /listener.html and prints "LOADED <title>|<text>"
//                       each time a page has loaded; on the page that says
//                       the view stopped it follows that page's link.
// The arguments are the program's own, as a user's start would give them;
// a later start with the one argument "--harness-quit" ends the instance.
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/all_commands.h"
#include "app/setup.h"
#include "app/state.h"
#include "core/exit.h"
#include "dispatch/dispatch.h"
#include "fixtures/loopback_peer.h"
#include "fixtures/time_scale.h"
#include "shell/plugins/http.h"
#include "shell/plugins/websocket.h"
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

// Every process: its name and its parent, by process id.
struct ProcessEntry {
  std::string name;
  long parent = 0;
};
std::map<long, ProcessEntry> process_table() {
  namespace fs = std::filesystem;
  std::map<long, ProcessEntry> table;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string pid = it->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;  // pid (comm) state ppid ...
    std::getline(stat, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    table[std::atol(pid.c_str())] = {line.substr(open + 1, close - open - 1),
                                     std::atol(line.c_str() + close + 4)};
  }
  return table;
}

// Whether a child of this process is the sandbox launcher (bwrap), which
// the web process runs under.
bool web_process_sandboxed() {
  for (const auto& [pid, p] : process_table())
    if (p.name == "bwrap" && p.parent == ::getpid()) return true;
  return false;
}

WebKitWebView* page_view();

// Whether the page's receiving end exists in a page at `uri`, loaded in a
// second view that shares the window's web context and injected scripts:
// answers the type of window.__qxrEvents.
void receiver_on(const std::string& uri, Reply reply) {
  WebKitWebView* main = page_view();
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(main),
      "user-content-manager", webkit_web_view_get_user_content_manager(main), nullptr)));
  auto* pending = new Reply(std::move(reply));
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_evaluate_javascript(
                         v, "typeof window.__qxrEvents", -1, nullptr, nullptr, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer data) {
                           auto* reply = static_cast<Reply*>(data);
                           JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                               WEBKIT_WEB_VIEW(source), result, nullptr);
                           char* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
                           reply->ok(Json(text != nullptr ? text : "(no value)"));
                           g_free(text);
                           if (value != nullptr) g_object_unref(value);
                           delete reply;
                           g_object_unref(source);
                         },
                         data);
                   }),
                   pending);
  webkit_web_view_load_html(view, "<!doctype html><title>other</title>", uri.c_str());
}

std::string g_mode;  // QXR_TEST_MODE

// ---------------------------------------------------------------------------
// Fetches mode: a loopback server of endless bodies in a child process, so
// that its threads, sockets and memory are not the shell's.

std::string g_endless_url;
std::optional<Json> g_stash;  // kept across the page's reload

// Serves every connection on `listener` a body that never ends, one thread
// each, until the parent is gone.
[[noreturn]] void serve_endless(int listener) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      char request[4096];
      (void)::read(fd, request, sizeof request);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Transfer-Encoding: chunked\r\n\r\n";
      std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
      bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (open) open = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
      ::close(fd);
    }).detach();
  }
}

// Starts the server; called before the process has any other thread.
void start_endless_server() {
  int port = 0;
  int listener = testing::listen_on_loopback(256, port);
  if (listener < 0) return;
  if (::fork() == 0) serve_endless(listener);
  ::close(listener);
  g_endless_url = "http://127.0.0.1:" + std::to_string(port) + "/endless";
}

// ---------------------------------------------------------------------------
// Websockets mode: the servers of a child process. One listener speaks
// websocket (and plain HTTP for fetches) by path, a thread a connection;
// the other takes connections and never answers.

std::string g_test_server;    // host:port of the speaking server
std::string g_silent_server;  // host:port of the silent one

// The checksum the page computes too: (sum * 31 + byte) mod 1000000007.
std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t sum = 0;
  for (unsigned char b : bytes) sum = (sum * 31 + b) % 1000000007ULL;
  return sum;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A frame as a server sends it: final, unmasked.
std::string frame(unsigned opcode, std::string_view payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  f.append(payload);
  return f;
}

// Reads one frame of the client (masked): its opcode and payload.
std::optional<std::pair<unsigned, std::string>> read_frame(int fd) {
  unsigned char head[2];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 2)) return std::nullopt;
  std::uint64_t n = head[1] & 0x7f;
  if (n >= 126) {
    unsigned char ext[8];
    const std::size_t size = n == 126 ? 2 : 8;
    if (!read_exact(fd, reinterpret_cast<char*>(ext), size)) return std::nullopt;
    n = 0;
    for (std::size_t i = 0; i < size; ++i) n = (n << 8) | ext[i];
  }
  char mask[4] = {};
  if ((head[1] & 0x80) != 0 && !read_exact(fd, mask, 4)) return std::nullopt;
  std::string payload(n, '\0');
  if (!read_exact(fd, payload.data(), payload.size())) return std::nullopt;
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
  return std::pair(head[0] & 0x0fu, std::move(payload));
}

// The value of header `name` in a request head, or "".
std::string header_of(const std::string& head, std::string name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  auto end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

// The bytes of the large message: 16 MiB less one, the most a message may
// hold.
std::string large_message() {
  std::string bytes((16 << 20) - 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return bytes;
}

// Speaks the websocket of `path` on an upgraded connection.
void serve_websocket(int fd, const std::string& path, const std::string& key) {
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      testing::websocket_accept(key) + "\r\n\r\n";
  if (path == "/slow") {
    // A byte a second, long enough to hold a handshake for minutes.
    const std::string slow =
        answer.substr(0, answer.size() - 2) + "X-Padding: " + std::string(200, 'p') + "\r\n\r\n";
    for (char c : slow) {
      if (!send_all(fd, std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return;
  }
  if (!send_all(fd, answer)) return;
  if (path == "/flood") {
    // Small messages as fast as the client takes them.
    std::string burst;
    for (int i = 0; i < 4096; ++i) burst += frame(1, "flood");
    while (send_all(fd, burst)) {
    }
  } else if (path == "/big") {
    if (send_all(fd, frame(2, large_message())) && send_all(fd, frame(1, "after")))
      while (read_frame(fd)) {
      }
  } else if (path == "/oversize") {
    if (send_all(fd, frame(2, std::string((17 << 20), 'o'))))
      while (read_frame(fd)) {
      }
  } else if (path == "/tick") {
    while (send_all(fd, frame(1, "tick")))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else if (path == "/count") {
    // Answers each message with its length and checksum.
    while (auto f = read_frame(fd)) {
      if (f->first == 8) {
        send_all(fd, frame(8, f->second.substr(0, 2)));
        break;
      }
      if (!send_all(fd, frame(1, std::to_string(f->second.size()) + " " +
                                     std::to_string(checksum(f->second)))))
        break;
    }
  }
}

// Answers a plain HTTP request: POST /count with the length and checksum of
// its body.
void serve_http(int fd, const std::string& head, std::string body) {
  const std::size_t length = std::strtoull(header_of(head, "Content-Length").c_str(), nullptr, 10);
  if (header_of(head, "Expect") == "100-continue" && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
    return;
  if (body.size() < length) {
    const std::size_t had = body.size();
    body.resize(length);
    if (!read_exact(fd, body.data() + had, length - had)) return;
  }
  const std::string text = std::to_string(length) + " " + std::to_string(checksum(body));
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                   std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
}

void serve_test_connection(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (64 << 10)) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = head.find("\r\n\r\n");
  if (end != std::string::npos) {
    const std::string rest = head.substr(end + 4);
    head.resize(end + 2);
    const auto space = head.find(' ');
    const std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    const std::string key = header_of(head, "Sec-WebSocket-Key");
    if (!key.empty())
      serve_websocket(fd, path, key);
    else
      serve_http(fd, head, rest);
  }
  ::close(fd);
}

int loopback_listener(std::string& address) {
  int port = 0;
  int listener = testing::listen_on_loopback(1024, port);
  address = "127.0.0.1:" + std::to_string(port);
  return listener;
}

// Starts both servers in a child; called before the process has any other
// thread.
void start_test_servers() {
  int speaking = loopback_listener(g_test_server);
  int silent = loopback_listener(g_silent_server);
  if (speaking < 0 || silent < 0) return;
  if (::fork() == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::thread([silent] {
      std::vector<int> held;  // never read, never answered
      for (;;) {
        int fd = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) held.push_back(fd);
      }
    }).detach();
    for (;;) {
      int fd = ::accept4(speaking, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread([fd] { serve_test_connection(fd); }).detach();
    }
  }
  ::close(speaking);
  ::close(silent);
}

// The resident memory of the web processes this one started.
Json web_process_figures() {
  const auto table = process_table();
  long rss = 0;
  int processes = 0;
  for (const auto& [pid, p] : table) {
    if (p.name.rfind("WebKitWebProces", 0) != 0) continue;
    long up = pid;
    for (int depth = 0; depth < 8 && up > 1 && up != ::getpid(); ++depth) {
      auto it = table.find(up);
      up = it == table.end() ? 0 : it->second.parent;
    }
    if (up != ::getpid()) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) rss += std::atol(line.c_str() + 6);
    ++processes;
  }
  return Json{{"processes", processes}, {"rssKiB", rss}};
}

// This process's threads, open sockets, resident memory and the memory its
// allocations hold. Memory the allocator keeps free for reuse is given back
// to the system first, as far as it gives it back (each thread's arena
// keeps a part).
Json process_figures() {
  namespace fs = std::filesystem;
  ::malloc_trim(0);
  std::size_t threads = 0, sockets = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++threads;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec).string().rfind("socket:", 0) == 0) ++sockets;
  }
  long rss = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
  const struct mallinfo2 heap = ::mallinfo2();
  return Json{{"threads", threads},
              {"sockets", sockets},
              {"rssKiB", rss},
              {"heapKiB", (heap.uordblks + heap.hblkhd) / 1024}};
}

// Page mode runs in a home of its own: Downloads (with a link out of it and
// a hidden folder), Documents, the roaming data folder and a folder outside
// every scope.
std::filesystem::path g_home;

void make_test_home() {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/qxr-page-home-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  g_home = tmpl;
  ::setenv("HOME", tmpl, 1);
  ::setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (g_home / ".cache").c_str(), 1);
  for (const char* d : {"Downloads/.dir", "Documents", ".local/share", "outside"})
    fs::create_directories(g_home / d);
  fs::create_directory_symlink(g_home / "outside", g_home / "Downloads" / "link");
}

Json test_home() {
  return Json{{"downloads", (g_home / "Downloads").string()},
              {"documents", (g_home / "Documents").string()},
              {"roaming", (g_home / ".local/share").string()},
              {"outside", (g_home / "outside").string()}};
}

// Answers the system dialogs the page opens, as a user would: a message
// dialog whose text holds "decline" with No or Cancel, any other with Yes
// or OK; a save dialog with the name "picked.txt" in the folder it shows.
gboolean answer_dialogs(gpointer) {
  // Answering destroys a dialog, so the list holds a reference to each.
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) g_object_ref(w->data);
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (!gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    if (GTK_IS_MESSAGE_DIALOG(w->data)) {
      GtkDialog* d = GTK_DIALOG(w->data);
      gchar* text = nullptr;
      g_object_get(d, "text", &text, nullptr);
      bool decline = text != nullptr && std::string_view(text).find("decline") != std::string::npos;
      g_free(text);
      int yes = gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_YES) ? GTK_RESPONSE_YES
                                                                        : GTK_RESPONSE_OK;
      int no = gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_NO) ? GTK_RESPONSE_NO
                                                                      : GTK_RESPONSE_CANCEL;
      gtk_dialog_response(d, decline ? no : yes);
    } else if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) &&
               gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w->data)) ==
                   GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(w->data), "picked.txt");
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_ACCEPT);
    }
  }
  g_list_free_full(windows, g_object_unref);
  return G_SOURCE_CONTINUE;
}

// The test page's own commands; everything else goes to the dispatcher.
bool test_command(Call& call) {
  const Args args(call);
  if (call.name == "test_home") {
    call.reply.ok(test_home());
  } else if (call.name == "echo") {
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
    Json results = call.body.json().value("results", Json::array());
    if (g_mode == "page")
      results.push_back(Json{{"name", "web process runs in the sandbox"},
                             {"ok", web_process_sandboxed()},
                             {"detail", "no bwrap child process"}});
    for (const auto& r : results) {
      bool ok = r.value("ok", false);
      (ok ? passed : failed)++;
      print(std::string(ok ? "ok   " : "FAIL ") + r.value("name", std::string()) +
            (ok ? "" : ": " + r.value("detail", std::string())));
    }
    print(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
    call.reply.ok(Json());
    shell::request_quit(failed == 0 && passed > 0 ? 0 : 1);
  } else if (call.name == "endless_url") {
    call.reply.ok(Json(g_endless_url));
  } else if (call.name == "process_figures") {
    call.reply.ok(process_figures());
  } else if (call.name == "web_process_figures") {
    call.reply.ok(web_process_figures());
  } else if (call.name == "test_servers") {
    call.reply.ok(Json{{"ws", "ws://" + g_test_server},
                       {"http", "http://" + g_test_server},
                       {"silentWs", "ws://" + g_silent_server + "/never"},
                       {"silentHttp", "http://" + g_silent_server + "/never"}});
  } else if (call.name == "stash") {
    g_stash = call.body.json();
    call.reply.ok(Json());
  } else if (call.name == "unstash") {
    call.reply.ok(g_stash.value_or(Json()));
  } else if (call.name == "time_scale") {
    call.reply.ok(Json(testing::time_scale()));
  } else if (call.name == "tally") {
    static int calls = 0;
    call.reply.ok(Json(++calls));
  } else if (call.name == "receiver_on") {
    auto uri = args.req<std::string>("uri");
    if (!uri) {
      call.reply.err("receiver_on needs uri");
      return true;
    }
    receiver_on(*uri, call.reply);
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

// The webview of the only window.
WebKitWebView* page_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* w = windows; w != nullptr && view == nullptr; w = w->next) {
    GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

// Polls the index page until it shows what it should, or gives up.
struct IndexCheck {
  std::optional<AppHandle> app;
  int tries = 0;
  bool emitted = false;
};
IndexCheck g_index;

void check_index_page() {
  const char* script =
      "[document.getElementById('name').textContent,"
      " document.getElementById('version').textContent,"
      " document.querySelector('#events li')?.textContent ?? ''].join('|')";
  webkit_web_view_evaluate_javascript(
      page_view(), script, -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        std::string text;
        if (value != nullptr) {
          char* s = jsc_value_to_string(value);
          text = s;
          g_free(s);
          g_object_unref(value);
        }
        const std::string shown = "Quorvella AI|2.4.1|";
        const std::string listed = shown + "deep-link-received [\"quorvella://x\"]";
        if (text == listed) {
          print("ok   index page shows the name, version and a received event");
          print("1 passed, 0 failed");
          shell::request_quit(0);
          return;
        }
        if (text == shown && !g_index.emitted) {
          g_index.emitted = true;
          (void)g_index.app->emit("deep-link-received", Json::array({"quorvella://x"}));
        }
        if (++g_index.tries > 100) {
          print("FAIL index page shows: " + text);
          print("0 passed, 1 failed");
          shell::request_quit(1);
          return;
        }
        g_timeout_add(
            50,
            [](gpointer) -> gboolean {
              check_index_page();
              return G_SOURCE_REMOVE;
            },
            nullptr);
      },
      nullptr);
}

// Prints what the page that has just loaded shows.
void print_loaded_page() {
  webkit_web_view_evaluate_javascript(
      page_view(), "document.title + '|' + document.body.innerText.replace(/\\s+/g, ' ').trim()",
      -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        char* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
        const std::string shown = text != nullptr ? text : "(no value)";
        g_free(text);
        if (value != nullptr) g_object_unref(value);
        print("LOADED " + shown);
        if (shown.find("The view stopped") != std::string::npos)
          webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view),
                                              "document.querySelector('a').click()", -1, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
      },
      nullptr);
}

}  // namespace

int main(int, char**) {
  const char* mode_env = std::getenv("QXR_TEST_MODE");
  const std::string mode = mode_env ? mode_env : "page";
  g_mode = mode;
  const char* id_env = std::getenv("QXR_TEST_APP_ID");
  const std::string app_id =
      id_env ? id_env : "com.quorvella.ai.test.p" + std::to_string(::getpid());

  if (mode == "fetches") start_endless_server();
  if (mode == "websockets") {
    start_test_servers();
    // Test-sized limits: a handshake answer of 2 s, a body read of 2 s.
    shell::plugins::set_websocket_handshake_limits(
        {std::chrono::seconds(5), std::chrono::seconds(2)});
    shell::plugins::set_http_plugin_unread_limit(std::chrono::seconds(2));
  }
  if (mode == "page" || mode == "websockets") make_test_home();
  auto state = build_managed_state();
  if (!state) return 2;
  auto dispatcher = std::make_shared<Dispatcher>();
  register_all_commands(*dispatcher);

  auto context = shell::build_app_context(shell::test_assets_table());
  context.config.identifier = app_id;
  context.config.windows.at(0).url = mode == "listen" || mode == "lifecycle" ? "listener.html"
                                     : mode == "index"                       ? "index.html"
                                     : mode == "bodies"                      ? "bodies.html"
                                     : mode == "fetches"                     ? "fetches.html"
                                     : mode == "websockets"                  ? "websockets.html"
                                                                             : "test.html";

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
    hooks.setup = [](const AppHandle& app) {
      // Mock capture devices, so that a capture request reaches the shell's
      // permission decision on a machine without a microphone.
      WebKitSettings* settings = webkit_web_view_get_settings(page_view());
      WebKitFeatureList* features = webkit_settings_get_all_features();
      for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* f = webkit_feature_list_get(features, i);
        if (std::string_view(webkit_feature_get_identifier(f)) == "MockCaptureDevices")
          webkit_settings_set_feature_enabled(settings, f, TRUE);
      }
      webkit_feature_list_unref(features);
      g_timeout_add(50, answer_dialogs, nullptr);
      setup_app(app);
    };
  if (mode == "index") {
    hooks.setup = [](const AppHandle& app) {
      g_index.app = app;
      setup_app(app);
    };
    hooks.page_loaded = [] { check_index_page(); };
  }
  if (mode == "lifecycle") hooks.page_loaded = print_loaded_page;
  if (mode == "page" || mode == "index" || mode == "bodies" || mode == "fetches" ||
      mode == "websockets")
    g_timeout_add_seconds(
        static_cast<guint>(90 * testing::time_scale()),
        [](gpointer) -> gboolean {
          print("timed out waiting for the test page");
          shell::request_quit(1);
          return G_SOURCE_REMOVE;
        },
        nullptr);

  auto status = shell::run_shell(std::move(context), std::move(hooks), shell::process_arguments());
  if (!status) print("the shell did not run: " + status.error().message());
  if (!g_home.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
  }
  std::fflush(nullptr);
  exit_at_once(status ? *status : 1);
}
