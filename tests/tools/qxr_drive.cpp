// qxr-drive: the program's dispatcher without a window, for tests.
//
// Reads calls from standard input, one JSON object a line:
//   {"cmd": NAME, "args": {...}}         a JSON body
//   {"cmd": NAME, "bytesFile": PATH}     a raw-byte body read from PATH
// An optional "id" is echoed in the reply. Prints each reply as
// {"ok": VALUE} or {"err": TEXT} and each event as
// {"event": NAME, "payload": VALUE}, one JSON line each, in the order they
// happen. Plug-in keys ("plugin:NAME|COMMAND") pass the page's grant as
// calls from window "main" on the application's page (--window LABEL and
// --origin URL call as another); dialogs answer from --dialog-pick PATH
// and --dialog-answer yes|no, and --opener-log FILE records what the
// opener would open. After standard input closes it exits once every call has been
// answered and the run-time is idle, or when --linger SECONDS has passed.
//
// Save dialogs are answered from the command line: --save-dialog PATH (the
// chosen file), --save-dialog-url URL (chosen as a URL), --save-dialog-cancel,
// --save-dialog-close (ended without a result). Each dialog shown prints
// {"dialog": "save", "suggestedName", "filters", "title", "startingFolder"}.
//
// The driver runs in the test configuration of the host settings: the
// service domain is "localhost" and the storage host "storage.localhost".
// QXR_TEST_SERVICE_CA names a certificate authority (the fake back end's)
// that the refresh, upload and download clients trust besides the system's.
// QXR_TEST_CLOCK_OFFSET_SECS moves the upload journal's clock (attempt
// times and the retry back-off) by that many seconds.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/all_commands.h"
#include "app/drive_setup.h"
#include "app/state.h"
#include "auth/auth_client.h"
#include "core/exit.h"
#include "core/json.h"
#include "core/runtime.h"
#include "dispatch/dispatch.h"
#include "net/upload_http.h"
#include "platform/dialogs.h"
#include "services/upload_journal.h"
#include "shell/app_context.h"
#include "shell/embedded_assets.h"
#include "shell/origin.h"
#include "shell/plugins/plugin.h"
#include "tools/driver_platform.h"
#include "video/media_download.h"

namespace {

using namespace qxr;

std::mutex g_out;

// One line and its line feed in one write, so that no other output (the
// console log shares standard output) lands between them.
void print_text(std::string text) {
  text.push_back('\n');
  std::lock_guard lock(g_out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_line(const Json& line) {
  print_text(json::compact(line));
}

class StdoutEvents final : public EventSink {
 public:
  Status emit(std::string_view name, const Json& payload) override {
    // Written around the payload rather than copying it into a new object.
    print_text("{\"event\":" + json::compact(Json(name)) +
               ",\"payload\":" + json::compact(payload) + "}");
    return {};
  }
};

// The whole file in one read; nothing when it cannot be read.
std::optional<Bytes> read_bytes(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return std::nullopt;
  Bytes bytes(size);
  std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  if (got != bytes.size()) return std::nullopt;
  return bytes;
}

// Prints each save dialog as it is shown.
void announce_save_dialog(const platform::FileDialogOptions& options) {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json filters = Json::array();
  for (const auto& f : options.filters)
    filters.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  print_line(Json{{"dialog", "save"},
                  {"suggestedName", text(options.suggested_name)},
                  {"filters", filters},
                  {"title", text(options.title)},
                  {"startingFolder", text(options.starting_folder)}});
}

struct Outstanding {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  void add() {
    std::lock_guard lock(m);
    ++calls;
  }
  void done() {
    std::lock_guard lock(m);
    if (--calls == 0) cv.notify_all();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<double> linger;
  std::string window = "main";
  std::string origin = std::string(shell::kPageOrigin) + "/index.html";
  drive::DesktopOptions desktop;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--linger" && has_value) {
      linger = std::atof(argv[++i]);
    } else if (arg == "--window" && has_value) {
      window = argv[++i];
    } else if (arg == "--origin" && has_value) {
      origin = argv[++i];
    } else if (!drive::parse_desktop_option(argc, argv, i, desktop)) {
      std::fprintf(
          stderr,
          "usage: qxr-drive [--linger SECONDS] [--window LABEL] [--origin URL]\n"
          "                 [--dialog-pick PATH]... [--dialog-answer yes|no]\n"
          "                 [--opener-log FILE] [--save-dialog PATH | --save-dialog-url URL |\n"
          "                 --save-dialog-cancel | --save-dialog-close]\n");
      return 2;
    }
  }
  desktop.on_save = announce_save_dialog;
  drive::install_desktop(desktop);
  const shell::AppContext context = shell::build_app_context(shell::web_assets_table());
  const shell::Caller caller{shell::is_own_page(origin) || origin == shell::kPageOrigin, window,
                             window};

  // Past a file-size limit a write fails with EFBIG, as in the program.
  ::signal(SIGXFSZ, SIG_IGN);
  // A test's report receiver: its certificate authority, trusted by this
  // driver only (the program never reads this variable).
  std::optional<std::filesystem::path> report_ca;
  if (const char* ca = std::getenv("QXR_TEST_REPORT_CA"); ca != nullptr && *ca != '\0')
    report_ca = ca;
  prepare_driver_process(report_ca);
  if (const char* ca = std::getenv("QXR_TEST_SERVICE_CA"); ca != nullptr && *ca != '\0') {
    auto trust = [path = std::filesystem::path(ca)](http::ClientOptions& options) {
      options.extra_ca_file = path;
    };
    auth::set_refresh_client_hook(trust);
    net::set_upload_client_hook(trust);
    video::set_download_client_hook(trust);
  }
  if (const char* offset = std::getenv("QXR_TEST_CLOCK_OFFSET_SECS"); offset != nullptr) {
    services::set_journal_clock(
        [secs = std::chrono::seconds(std::atoll(offset))] { return time::now() + secs; });
  }
  auto state = build_managed_state();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message().c_str());
    return 1;
  }
  AppHandle app(std::make_shared<StdoutEvents>(), *state);
  Dispatcher dispatcher;
  register_all_commands(dispatcher);
  after_driver_setup(app);

  Outstanding outstanding;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = json::parse(line);
    if (!request || !request->is_object() || !request->contains("cmd") ||
        !(*request)["cmd"].is_string()) {
      print_line(Json{{"err", "qxr-drive: not a call: " + line}});
      continue;
    }
    Json id = request->contains("id") ? (*request)["id"] : Json();
    Body body;
    if (request->contains("bytesFile")) {
      if (!(*request)["bytesFile"].is_string()) {
        print_line(Json{{"err", "qxr-drive: bytesFile is not a path"}});
        continue;
      }
      auto bytes = read_bytes((*request)["bytesFile"].get<std::string>());
      if (!bytes) {
        print_line(Json{{"err", "qxr-drive: cannot read bytesFile"}});
        continue;
      }
      body = Body(std::move(*bytes));
    } else if (auto args = request->find("args"); args != request->end()) {
      body = Body(std::move(*args));
    }
    std::string name = (*request)["cmd"].get<std::string>();
    outstanding.add();
    Reply reply([id, &outstanding](Result<Json> result) {
      Json out = id.is_null() ? Json::object() : Json{{"id", id}};
      if (result) {
        out["ok"] = std::move(result).value();
      } else {
        out["err"] = result.error().message();
      }
      print_line(out);
      outstanding.done();
    });
    Call call{name, std::move(body), reply, app};
    if (shell::is_plugin_key(name)) {
      shell::plugins::run_granted(shell::plugins::shell_plugins(), context, std::move(call), caller,
                                  nullptr, nullptr);
      continue;
    }
    if (!dispatcher.dispatch(std::move(call))) {
      // The shell's answer to a name the dispatcher does not handle.
      Json out = id.is_null() ? Json::object() : Json{{"id", id}};
      out["err"] = "Command " + name + " not found";
      print_line(out);
      outstanding.done();
    }
  }

  auto deadline = std::chrono::steady_clock::now() +
                  (linger ? std::chrono::milliseconds(static_cast<long>(*linger * 1000))
                          : std::chrono::hours(24));
  {
    std::unique_lock lock(outstanding.m);
    outstanding.cv.wait_until(lock, deadline, [&] { return outstanding.calls == 0; });
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() > 0) rt::wait_idle(left);
  std::fflush(stdout);
  finish_driver_process();
  std::fflush(stdout);
  exit_at_once(0);
}
