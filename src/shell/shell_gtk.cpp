// The shell on GTK 3 and WebKitGTK 4.1. The window thread (the thread that
// runs the GLib main loop) owns every GTK and WebKit object; other threads
// reach it only through g_main_context_invoke and the event queue.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/allocator.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "core/startup_gate.h"
#include "platform/known_folders.h"
#include "platform/linux/dbus_types.h"
#include "shell/origin.h"
#include "shell/page_events.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/plugin.h"
#include "shell/shell.h"
#include "shell/view_recovery.h"
#include "shell/webview_settings_gtk.h"
#include "shell/window_gtk.h"
#include "telemetry/log.h"
#include "telemetry/startup_steps.h"

namespace qxr::shell {
namespace {

constexpr std::string_view kMainLabel = "main";

// Finishes one IPC request exactly once, on the window thread.
class IpcAnswer {
 public:
  explicit IpcAnswer(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  // The last reference may go with a reply on a worker thread; the request is
  // released on the window thread.
  ~IpcAnswer() {
    if (g_main_context_is_owner(g_main_context_default())) {
      g_object_unref(request_);
      return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer request) -> gboolean {
          g_object_unref(request);
          return G_SOURCE_REMOVE;
        },
        request_, nullptr);
  }

  // From any thread.
  static void post(std::shared_ptr<IpcAnswer> self, Result<Json> result) {
    if (self->done_.exchange(true)) return;
    struct Job {
      std::shared_ptr<IpcAnswer> answer;
      Result<Json> result;
    };
    auto* job = new Job{std::move(self), std::move(result)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          if (job->result)
            job->answer->finish(200, "application/json", json::compact(*job->result));
          else
            job->answer->finish(400, "text/plain; charset=utf-8", job->result.error().message());
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
  }

  void finish(unsigned status, const char* type, const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kPageOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
  }

 private:
  WebKitURISchemeRequest* request_;
  std::atomic<bool> done_{false};
};

class MainWindows final : public WindowHost {
 public:
  bool present(std::string_view label) override {
    if (label != kMainLabel || window_ == nullptr) return false;
    auto show = [](gpointer data) -> gboolean {
      GtkWindow* w = GTK_WINDOW(data);
      gtk_widget_show(GTK_WIDGET(w));
      gtk_window_present_with_time(w, GDK_CURRENT_TIME);
      gtk_window_deiconify(w);
      return G_SOURCE_REMOVE;
    };
    g_main_context_invoke(nullptr, show, window_);
    return true;
  }
  GtkWindow* window_ = nullptr;  // set once on the window thread
};

struct Shell {
  AppContext context;                        // from on_startup on
  std::function<AppContext()> make_context;  // until on_startup
  std::vector<std::string> args;             // of this start
  ShellHooks hooks;
  std::shared_ptr<PageEvents> events = std::make_shared<PageEvents>();
  std::shared_ptr<MainWindows> windows = std::make_shared<MainWindows>();
  std::optional<AppHandle> app;
  std::unique_ptr<plugins::WindowHost> window_host;  // window thread only
  GtkApplication* gtk_app = nullptr;
  WebKitWebView* view = nullptr;
  std::string start;     // the first page of window "main"
  ReloadBudget reloads;  // window thread only
};

Shell* g_shell = nullptr;
std::atomic<int> g_quit_status{-1};

// ---------------------------------------------------------------------------
// qxr://localhost/: the embedded assets

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const Shell& shell = *g_shell;
  const std::string key = asset_key(webkit_uri_scheme_request_get_path(request));
  const EmbeddedAsset* asset = shell.context.assets.find(key);
  Result<std::string> content = asset ? decompress(*asset) : Result<std::string>(Err("not found"));
  if (!content) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", key.c_str(),
                                content.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* text = new std::string(std::move(*content));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  g_object_unref(stream);
  const std::string type(content_type(key));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Headers given to the response replace everything it knew of its own,
  // the media type included, so they carry it too. Scripts get the page's
  // policy: a worker or worklet runs under its script's response policy.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
  if (type == "text/html" || type == "text/javascript") {
    const auto& security = shell.context.config.security;
    std::string policy = security.add_script_hashes
                             ? policy_for_page(security.csp, shell.context.assets, key)
                             : security.csp;
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---------------------------------------------------------------------------
// ipc://localhost/COMMAND: the bridge

// Body bytes the window thread reads itself: a body this small is read and
// parsed on the spot; the rest of a larger one is read, and parsed, on the
// blocking pool, so that other calls and events go on meanwhile.
constexpr std::size_t kInlineBodyBytes = 64 << 10;
// The largest JSON body a call may carry, unless its command takes more
// (PluginTable::json_body_bytes). Raw bytes have no such bound.
constexpr std::size_t kMaxJsonBodyBytes = 32 << 20;
// A body is kept in pieces of this size while it is read, and joined once
// its length is known, so it is never copied as a whole while it grows.
constexpr std::size_t kBodyPieceBytes = 1 << 20;

// The body of one call while it is read. The stream may be read on any
// thread, one at a time; it is released on the window thread.
class BodyRead {
 public:
  explicit BodyRead(WebKitURISchemeRequest* request)
      : stream_(webkit_uri_scheme_request_get_http_body(request)), ended_(stream_ == nullptr) {}
  ~BodyRead() {
    if (stream_ != nullptr) g_object_unref(stream_);
  }
  BodyRead(const BodyRead&) = delete;
  BodyRead& operator=(const BodyRead&) = delete;

  // Reads until the body ends or more than `most` bytes have arrived.
  void read_past(std::size_t most) {
    unsigned char chunk[64 * 1024];
    while (!ended_ && size_ <= most) {
      gssize n = g_input_stream_read(stream_, chunk, sizeof chunk, nullptr, nullptr);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      if (pieces_.empty() || pieces_.back().size() >= kBodyPieceBytes) pieces_.emplace_back();
      Bytes& piece = pieces_.back();
      // A piece that goes on growing is given its whole size at once: grown
      // by doubling, each step would be a fresh mapping whose pages are
      // faulted in again, as large blocks are mapped on their own.
      if (!piece.empty() && piece.capacity() - piece.size() < static_cast<std::size_t>(n))
        piece.reserve(kBodyPieceBytes);
      piece.insert(piece.end(), chunk, chunk + n);
      size_ += static_cast<std::size_t>(n);
    }
  }
  bool ended() const { return ended_; }
  std::size_t size() const { return size_; }

  // The bytes read, joined; each piece is let go once copied.
  Bytes take() {
    Bytes out;
    if (pieces_.size() == 1) {
      out = std::move(pieces_.front());
    } else {
      out.reserve(size_);
      for (auto& piece : pieces_) {
        out.insert(out.end(), piece.begin(), piece.end());
        Bytes().swap(piece);
      }
    }
    pieces_.clear();
    return out;
  }

 private:
  GInputStream* stream_;
  std::vector<Bytes> pieces_;
  std::size_t size_ = 0;
  bool ended_;
};

// The largest JSON body of a call of `name`.
std::size_t json_body_bound(const std::string& name) {
  return std::max(kMaxJsonBodyBytes, plugins::shell_plugins().json_body_bytes(name));
}

// The call's body from what was read: raw bytes as they are, anything else
// parsed as JSON (an empty body is no arguments) when it is within `bound`.
Result<Body> make_body(BodyRead& read, bool raw, std::size_t bound) {
  if (raw) return Body(read.take());
  if (read.size() > bound)
    return Err(
        fmt::format("IPC call body is larger than {} bytes, the most a JSON body may hold; "
                    "send large data as raw bytes (application/octet-stream)",
                    bound));
  if (read.size() == 0) return Body();
  const Bytes text = read.take();
  auto parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!parsed) return Err("IPC call body is not JSON: " + parsed.error().message());
  return Body(std::move(*parsed));
}

// Whether the request comes from window "main" showing one of the
// application's own pages.
bool trusted_caller(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return trusted_ipc_caller(view != nullptr && view == g_shell->view, uri ? uri : "",
                            origin ? std::optional<std::string_view>(origin) : std::nullopt);
}

void run_call(const std::shared_ptr<IpcAnswer>& answer, std::string name, Body body);

void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
  auto answer = std::make_shared<IpcAnswer>(request);
  if (!trusted_caller(request)) {
    IpcAnswer::post(answer, Err("IPC call refused: the calling page is not the application's"));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") {
    IpcAnswer::post(answer, Err("IPC calls are POST requests"));
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* named = headers ? soup_message_headers_get_one(headers, kIpcCommandHeader) : nullptr;
  // The path only where no header names the command.
  auto name = named ? ipc_command_name({}, std::string_view(named))
                    : ipc_command_name(webkit_uri_scheme_request_get_path(request));
  if (!name) {
    IpcAnswer::post(answer, std::move(name).error());
    return;
  }
  const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  const bool raw = type != nullptr && std::string_view(type) == "application/octet-stream";
  auto read = std::make_shared<BodyRead>(request);
  read->read_past(kInlineBodyBytes);
  if (read->ended()) {
    // Within 64 KiB, far within every bound.
    auto body = make_body(*read, raw, kMaxJsonBodyBytes);
    if (!body) return IpcAnswer::post(answer, std::move(body).error());
    return run_call(answer, std::move(*name), std::move(*body));
  }
  // The rest on the blocking pool; the call itself runs on the window
  // thread, as every call does, and only while the page that made it is
  // still in the window: a call of a page that has left opens nothing.
  const std::uint64_t page = g_shell->events->page();
  const std::size_t bound = json_body_bound(*name);
  rt::spawn_blocking([answer, name = std::move(*name), read, raw, bound, page]() mutable {
    read->read_past(raw ? SIZE_MAX : bound);
    auto body = make_body(*read, raw, bound);
    struct Job {
      std::shared_ptr<IpcAnswer> answer;
      std::string name;
      Result<Body> body;
      std::shared_ptr<BodyRead> read;  // its stream released here
      std::uint64_t page;
    };
    auto* job = new Job{std::move(answer), std::move(name), std::move(body), std::move(read), page};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          job->read.reset();
          if (job->page != g_shell->events->page()) {
            // The body goes off the window thread.
            rt::spawn_blocking([body = std::move(job->body)] {});
            IpcAnswer::post(job->answer, Err("IPC call refused: its page left the window"));
          } else if (!job->body)
            IpcAnswer::post(job->answer, std::move(job->body).error());
          else
            run_call(job->answer, std::move(job->name), std::move(*job->body));
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
  });
}

// Runs one call whose body has been read; on the window thread.
void run_call(const std::shared_ptr<IpcAnswer>& answer, std::string name, Body body) {
  Shell& shell = *g_shell;
  Reply reply([answer](Result<Json> result) { IpcAnswer::post(answer, std::move(result)); });
  Call call{std::move(name), std::move(body), reply, *shell.app};
  if (is_plugin_key(call.name)) {
    plugins::run_granted(plugins::shell_plugins(), shell.context, std::move(call),
                         Caller{true, kMainLabel, kMainLabel}, shell.events.get(),
                         shell.window_host.get());
    return;
  }
  const std::string called = call.name;
  if (!shell.hooks.dispatch || !shell.hooks.dispatch(std::move(call)))
    IpcAnswer::post(answer, Err("Command " + called + " not found"));
}

// ---------------------------------------------------------------------------
// Webview policies

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  bool user_link =
      webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  Navigation choice = choose_navigation(uri ? uri : "", user_link);
  if (choice == Navigation::Load && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (choice == Navigation::OpenWithSystem)
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Microphone, camera and display capture for the application's own pages;
// every other request is refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && uri != nullptr && is_own_page(uri))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool first_load = true;
  if (event == WEBKIT_LOAD_FINISHED && std::exchange(first_load, false)) {
    telemetry::mark_startup_step("page loaded");
    // The start is over: the work held back for it may go, and freed
    // memory goes back to the system from now on.
    startup_gate::open();
    core::return_freed_memory_promptly();
  }
  // A new page owns nothing of the one before it.
  if (event == WEBKIT_LOAD_COMMITTED) {
    g_shell->events->page_changed();
    plugins::release_page_resources();
  }
  if (event == WEBKIT_LOAD_FINISHED && g_shell->hooks.page_loaded) g_shell->hooks.page_loaded();
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated by the program";
  }
  return "unknown";
}

// A new web process shows the page again, a few times a minute at most;
// past that the view shows that it stopped and offers a reload.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string shown = uri != nullptr && is_own_page(uri) ? uri : g_shell->start;
  const bool reload = g_shell->reloads.take(g_get_monotonic_time());
  QXR_LOG(log::Level::Error, "app_lib::shell", "web process ended",
          {"reason", std::string(termination_reason(reason))},
          {"next", reload ? "reload" : "stopped page"});
  if (reload)
    webkit_web_view_load_uri(view, shown.c_str());
  else
    webkit_web_view_load_alternate_html(view, stopped_page(shown).c_str(), shown.c_str(), nullptr);
}

void enable_feature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(f))
      webkit_settings_set_feature_enabled(settings, f, TRUE);
  }
  webkit_feature_list_unref(features);
}

// The webview's storage and cache live in the product folder, beside the
// program's other files (WebKit's default would name them after the
// executable).
WebKitWebContext* create_web_context() {
  std::string data;
  if (auto roaming = platform::known_folders().roaming_app_data())
    data = (*roaming / "QuorvellaAI" / "webview").string();
  const std::string cache =
      (std::filesystem::path(g_get_user_cache_dir()) / "QuorvellaAI" / "webview").string();
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data.empty() ? nullptr : data.c_str(),
                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return web;
}

WebKitWebView* create_webview(const WindowSettings& window) {
  WebKitWebContext* web = create_web_context();  // lives for the process
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  webkit_web_context_register_uri_scheme(web, std::string(kPageScheme).c_str(), serve_asset,
                                         nullptr, nullptr);
  webkit_web_context_register_uri_scheme(web, std::string(kIpcScheme).c_str(), serve_ipc, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  const char* const allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* receiver =
      webkit_user_script_new(kReceiverScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, receiver);
  webkit_user_script_unref(receiver);

  WebKitSettings* settings = new_webview_settings(window);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                   content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

GtkWindow* create_window(GtkApplication* app, const WindowSettings& w, const WindowIcon& icon) {
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(w.width), static_cast<int>(w.height));
  gtk_window_set_position(window, w.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  if (w.x && w.y) gtk_window_move(window, static_cast<int>(*w.x), static_cast<int>(*w.y));
  gtk_window_set_resizable(window, w.resizable);
  gtk_window_set_decorated(window, w.decorations);
  gtk_window_set_deletable(window, w.closable);
  gtk_window_set_keep_above(window, w.always_on_top);
  gtk_window_set_keep_below(window, w.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, w.skip_taskbar);
  gtk_window_set_accept_focus(window, w.focusable);
  gtk_window_set_focus_on_map(window, w.focus);
  if (w.visible_on_all_workspaces) gtk_window_stick(window);
  if (w.maximized) gtk_window_maximize(window);
  if (w.fullscreen) gtk_window_fullscreen(window);
  if (icon.width > 0) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
  return window;
}

void on_startup(GApplication* app, gpointer) {
  telemetry::mark_startup_step("gtk initialised");
  Shell& shell = *g_shell;
  // The context was made beside GTK's start; nothing has read it yet.
  shell.context = std::exchange(shell.make_context, nullptr)();
  shell.app.emplace(shell.events, shell.hooks.state, shell.windows);
  plugins::set_start_links(shell.context, shell.args);
  const WindowSettings* main = nullptr;
  for (const auto& w : shell.context.config.windows)
    if (w.label == kMainLabel && w.create) main = &w;
  if (main == nullptr) panic("the configuration has no window labelled \"main\"");
  GtkWindow* window = create_window(GTK_APPLICATION(app), *main, shell.context.default_window_icon);
  g_signal_connect(window, "map-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     static bool first_map = true;
                     if (std::exchange(first_map, false))
                       telemetry::mark_startup_step("window mapped");
                     return FALSE;
                   }),
                   nullptr);
  shell.view = create_webview(*main);
  telemetry::mark_startup_step("webview created");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  shell.events->attach(shell.view);
  shell.windows->window_ = window;
  shell.window_host = make_gtk_window_host(window, shell.view);
  shell.start = start_uri(main->url);
  webkit_web_view_load_uri(shell.view, shell.start.c_str());
  if (main->visible) gtk_widget_show_all(GTK_WIDGET(window));
  telemetry::mark_startup_step("page requested");
  if (shell.hooks.setup) shell.hooks.setup(*shell.app);
  telemetry::mark_startup_step("set-up hook done");
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer) {
  Shell& shell = *g_shell;
  if (!g_application_command_line_get_is_remote(command_line)) return 0;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  if (shell.hooks.second_instance) shell.hooks.second_instance(*shell.app, args, cwd ? cwd : "");
  return 0;
}

}  // namespace

WebKitSettings* new_webview_settings(const WindowSettings& window) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, !window.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, window.devtools.value_or(false));
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_enable_media(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  enable_feature(settings, "MediaRecorder");
  enable_feature(settings, "ScreenCapture");
  enable_feature(settings, "MediaDevices");
  return settings;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

void request_quit(int status) {
  g_quit_status.store(status);
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        if (g_shell != nullptr && g_shell->gtk_app != nullptr)
          g_application_quit(G_APPLICATION(g_shell->gtk_app));
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

namespace {}  // namespace

void connect_session_bus_ahead() {
  // The connection is the process's shared one (GLib keeps it for the
  // process's life); this reference is never given back. A failure is
  // left to the window thread's own attempt, which tells of it.
  platform::register_dbus_types();
  auto thread = rt::Thread::spawn("session-bus", [] {
    GError* error = nullptr;
    if (g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) == nullptr) g_clear_error(&error);
  });
  if (thread) thread->detach();
}

namespace {

// Single instance rides on the session bus; without one every start is a
// first start, so the user is told once. Takes the connection begun ahead
// where there is one.
void check_session_bus() {
  GError* error = nullptr;
  // The connection is the process's shared one, which the application
  // takes over; it is kept for the process's life.
  if (g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) != nullptr) return;
  const std::string reason = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  const std::string text(kNoSessionBusWarning);
  std::fprintf(stderr, "[shell] %s (a second start opens a second window): %s\n", text.c_str(),
               reason.c_str());
  QXR_LOG(log::Level::Warn, "app_lib::shell", text, {"error", reason});
}

}  // namespace

Result<int> run_shell(AppContext context, ShellHooks hooks, const std::vector<std::string>& args) {
  std::string identifier = context.config.identifier;
  auto made = std::make_shared<AppContext>(std::move(context));
  return run_shell(
      std::move(identifier), [made] { return std::move(*made); }, std::move(hooks), args);
}

Result<int> run_shell(std::string identifier, std::function<AppContext()> context, ShellHooks hooks,
                      const std::vector<std::string>& args) {
  g_shell = new Shell();  // lives for the process
  g_shell->make_context = std::move(context);
  g_shell->hooks = std::move(hooks);
  g_shell->args = args;
  Shell& shell = *g_shell;
  shell.gtk_app = gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell.gtk_app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(shell.gtk_app, "command-line", G_CALLBACK(on_command_line), nullptr);
  telemetry::mark_startup_step("shell run entered");
  // Work that can wait (the set-up hook's encoder probe) waits for the
  // first page.
  startup_gate::close();
  check_session_bus();
  telemetry::mark_startup_step("session bus connected");
  // Registered here rather than inside the run, so that a failure (the
  // bus refusing the name, a running instance that does not answer) is an
  // error of the run and not an exit status.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.gtk_app), nullptr, &error)) {
    Error failed(error != nullptr ? error->message : "registration failed");
    g_clear_error(&error);
    return failed;
  }
  telemetry::mark_startup_step("registered on the session bus");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int status =
      g_application_run(G_APPLICATION(shell.gtk_app), static_cast<int>(args.size()), argv.data());
  int requested = g_quit_status.load();
  return requested >= 0 ? requested : status;
}

}  // namespace qxr::shell
