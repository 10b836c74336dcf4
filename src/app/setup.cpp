/*
 * Publishes the application handle, restores the stored session and starts the encoder probe
 * before writing fixed start-up log lines. It also handles later launches. The second-instance
 * callback logs the new process's arguments with redact_link applied, brings window "main" forward
 * and emits each deep-link argument to the page as "deep-link-received". The log sees the redacted
 * text, while the page receives the argument whole.
 */
#include "app/setup.h"

#include "auth/session_restore.h"
#include "telemetry/log.h"
#include "video/ffmpeg.h"

namespace qxr {
namespace {

constexpr std::string_view kTarget = "app_lib";

}  // namespace

std::string redact_link(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  std::string out;
  auto query = text.find('?');
  auto fragment = text.find('#');
  auto cut = std::min(query, fragment);
  out = std::string(text.substr(0, cut));
  if (query != std::string_view::npos && query < fragment) out += "?[redacted]";
  if (fragment != std::string_view::npos) out += "#[redacted]";
  return out;
}

void setup_app(const AppHandle& app) {
  // The process-wide copy of the handle.
  set_app_handle(app);
  // The stored session, before any command can run.
  auth::restore_stored_session(app);
  // The encoder probe runs detached; its outcome is not waited for.
  video::spawn_encoder_probe();

  // Start-up lines.
  QXR_LOG(log::Level::Info, kTarget, "production build — using system environment variables");
  QXR_LOG(log::Level::Info, kTarget, "ensure GCP_SA_* environment variables are set in the system");
  QXR_LOG(log::Level::Info, kTarget, "deep-link plugin initialized");
  QXR_LOG(log::Level::Info, kTarget, "deep link scheme 'quorvella' is registered with the OS");
  QXR_LOG(log::Level::Info, kTarget, "audio recorder initialized");
  QXR_LOG(log::Level::Info, kTarget, "video recorder initialized");
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& argv,
                        const std::string& cwd) {
  // The array of redacted arguments is built only when Info is enabled for this target.
  if (log::enabled(log::Level::Info, kTarget)) {
    Json logged = Json::array();
    for (const auto& a : argv) logged.push_back(redact_link(a));
    log::event(log::Level::Info, kTarget,
               "single-instance callback — another instance attempted to start",
               {{"argv", logged}, {"cwd", cwd}});
  }
  // The result of present is discarded, so deep links are still emitted when there is no window
  // host or presenting fails.
  if (WindowHost* windows = app.windows()) (void)windows->present("main");
  for (const auto& arg : argv) {
    // The log line gets the redacted link, but the emitted payload is the full argument.
    if (!std::string_view(arg).starts_with(kDeepLinkPrefix)) continue;
    QXR_LOG(log::Level::Info, kTarget, "processing deep link from second instance",
            {"deep_link", redact_link(arg)});
    (void)app.emit("deep-link-received", Json::array({arg}));
  }
}

}  // namespace qxr
