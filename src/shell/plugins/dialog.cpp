// "dialog": the system's file and message dialogs for the page. Each call
// waits for the user on the blocking pool, never on the window thread.
#include "shell/plugins/dialog.h"

#include <gio/gio.h>

#include "platform/dialogs.h"
#include "shell/plugins/plugin_args.h"

namespace qxr::shell::plugins {
namespace {

// A picked file as a path; a portal's "file://" answer becomes its path.
std::string as_path(const platform::PickedFile& f) {
  // A plain path is returned as is. For a URL with no local path, g_file_get_path gives NULL and
  // the URL text is kept.
  if (!f.is_url) return f.value;
  GFile* file = g_file_new_for_uri(f.value.c_str());
  char* path = g_file_get_path(file);
  g_object_unref(file);
  std::string out = path ? path : f.value;
  g_free(path);
  return out;
}

Result<platform::FileDialogOptions> file_options(const Call& call) {
  const Args args(call);
  platform::FileDialogOptions o;
  QXR_TRY(o.title, args.opt<std::string>("title"));
  QXR_TRY(auto default_path, args.opt<std::string>("defaultPath"));
  if (default_path) QXR_TRY_STATUS(refuse_nul(call, "defaultPath", *default_path));
  QXR_TRY(auto directory, args.opt<bool>("directory"));
  QXR_TRY(auto multiple, args.opt<bool>("multiple"));
  QXR_TRY(auto filters, args.opt<Json>("filters"));
  o.directory = directory.value_or(false);
  o.multiple = multiple.value_or(false);
  if (default_path) {
    // A folder starts there; anything else names the suggested file.
    if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR)) {
      o.starting_folder = *default_path;
    } else {
      std::string p = *default_path;
      auto slash = p.rfind('/');
      if (slash != std::string::npos) {
        o.starting_folder = p.substr(0, slash == 0 ? 1 : slash);
        p = p.substr(slash + 1);
      }
      if (!p.empty()) o.suggested_name = p;
    }
  }
  // A `filters` that is not an array is ignored and non-object entries are skipped. A wrongly
  // typed name or extensions list fails the whole call, while non-string extensions are skipped. A
  // filter with neither member is still added, empty.
  if (filters && filters->is_array())
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      platform::DialogFilter filter;
      auto name = f.find("name");
      auto extensions = f.find("extensions");
      if ((name != f.end() && !name->is_string()) ||
          (extensions != f.end() && !extensions->is_array()))
        return arg_error(call, "filters",
                         "a filter is an object with a text `name` and a list `extensions`");
      if (name != f.end()) filter.name = name->get<std::string>();
      if (extensions != f.end())
        for (const auto& e : *extensions)
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      o.filters.push_back(std::move(filter));
    }
  return o;
}

Result<Json> open(PluginCall& pc) {
  QXR_TRY(auto o, file_options(pc.call));
  auto answer = platform::dialogs().open_file(o);
  // Any ending other than Chosen answers null. One file answers one path; `multiple` answers an
  // array of paths.
  if (answer.end != platform::DialogEnd::Chosen) return Json();
  if (!o.multiple) return Json(as_path(answer.files.front()));
  Json out = Json::array();
  for (const auto& f : answer.files) out.push_back(as_path(f));
  return out;
}

Result<Json> save(PluginCall& pc) {
  QXR_TRY(auto o, file_options(pc.call));
  // A save dialog always picks one file, whatever the arguments asked.
  o.directory = false;
  o.multiple = false;
  auto answer = platform::dialogs().save_file(o);
  if (answer.end != platform::DialogEnd::Chosen) return Json();
  return Json(as_path(answer.files.front()));
}

// message: one button; ask: Yes and No; confirm: OK and Cancel. Each answers
// whether the user chose the first of its buttons (OK or Yes).
PluginHandler message_dialog(platform::MessageButtons buttons) {
  return answer_blocking([buttons](PluginCall& pc) -> Result<Json> {
    const Args args(pc.call);
    platform::MessageDialogOptions o;
    o.buttons = buttons;
    QXR_TRY(o.message, args.req<std::string>("message"));
    QXR_TRY(o.title, args.opt<std::string>("title"));
    QXR_TRY(o.ok_label, args.opt<std::string>("okLabel"));
    QXR_TRY(o.cancel_label, args.opt<std::string>("cancelLabel"));
    QXR_TRY(auto kind, args.opt<std::string>("kind"));
    // A missing kind or "info" leaves the default kind. The kind is tested only after the other
    // arguments have been read, so an unknown kind fails the call only once the required message
    // is known to be present.
    if (kind && *kind == "warning") o.kind = platform::MessageKind::Warning;
    if (kind && *kind == "error") o.kind = platform::MessageKind::Error;
    if (kind && *kind != "info" && *kind != "warning" && *kind != "error")
      return Err("unknown dialog kind: " + *kind);
    // Answers the dialog's `accepted` flag as a JSON boolean.
    return Json(platform::dialogs().message(o).accepted);
  });
}

}  // namespace

void register_dialog_plugin(PluginTable& table) {
  // All five handlers go through answer_blocking; open and save share file_options.
  table.add("dialog", "open", answer_blocking(open));
  table.add("dialog", "save", answer_blocking(save));
  table.add("dialog", "message", message_dialog(platform::MessageButtons::Ok));
  table.add("dialog", "ask", message_dialog(platform::MessageButtons::YesNo));
  table.add("dialog", "confirm", message_dialog(platform::MessageButtons::OkCancel));
}

}  // namespace qxr::shell::plugins
