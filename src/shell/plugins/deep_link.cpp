// "deep-link": the links the process was started with.
#include "shell/plugins/deep_link.h"

#include "shell/app_context.h"

#include <mutex>

namespace qxr::shell::plugins {
namespace {
// Guards g_links and g_set; taken alone.
std::mutex g_mutex;
// Links kept by the first set_start_links call; get_current reads them under g_mutex.
std::vector<std::string> g_links;
bool g_set = false;

bool configured_scheme(const AppContext& context, std::string_view arg) {
  const Json& settings = context.config.plugins;
  if (!settings.contains("deep-link")) return false;
  const Json& schemes =
      settings["deep-link"].value("desktop", Json::object()).value("schemes", Json::array());
  for (const auto& s : schemes)
    if (s.is_string() && arg.starts_with(s.get<std::string>() + "://")) return true;
  return false;
}
}  // namespace

void set_start_links(const AppContext& context, const std::vector<std::string>& args) {
  std::lock_guard lock(g_mutex);
  // Later calls do nothing, even when the first kept no links; index 1 skips the program path.
  if (g_set) return;
  g_set = true;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (configured_scheme(context, args[i])) g_links.push_back(args[i]);
}

void register_deep_link_plugin(PluginTable& table) {
  table.add("deep-link", "get_current", answer_now([](PluginCall&) -> Result<Json> {
              std::lock_guard lock(g_mutex);
              // No links gives null, not an empty array.
              if (g_links.empty()) return Json();
              return Json(g_links);
            }));
}

}  // namespace qxr::shell::plugins
