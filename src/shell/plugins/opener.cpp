// "opener": URLs within the opener's URL patterns go to the desktop's
// default handler; files are shown in the file manager.
#include "shell/plugins/opener.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/url.h"
#include "platform/desktop.h"
#include "shell/app_context.h"
#include "shell/plugins/fs_scope.h"
#include "shell/plugins/plugin_args.h"

namespace qxr::shell::plugins {
namespace {

std::vector<const ScopeLists*> lists_of(const PluginCall& pc) {
  std::vector<const ScopeLists*> lists = pc.command_scopes;
  if (pc.global_scope != nullptr) lists.push_back(pc.global_scope);
  return lists;
}

bool url_matches(const std::vector<Json>& values, const std::string& url) {
  for (const auto& v : values) {
    if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) continue;
    if (::fnmatch(v["url"].get<std::string>().c_str(), url.c_str(), 0) == 0) return true;
  }
  return false;
}

Result<Json> open_url(PluginCall& pc) {
  QXR_TRY(auto text, Args(pc.call).req<std::string>("url"));
  QXR_TRY_STATUS(refuse_nul(pc.call, "url", text));
  QXR_TRY(auto with, Args(pc.call).opt<std::string>("with"));
  if (with) return Err("opening with a named program is not supported: " + *with);
  // Judged on the parsed form, so "HTTPS://x" and "https://x" are one URL.
  auto parsed = url::parse(text);
  const std::string href = parsed ? parsed->href() : text;
  bool allowed = false, denied = false;
  for (const ScopeLists* l : lists_of(pc)) {
    allowed = allowed || url_matches(l->allow, href);
    denied = denied || url_matches(l->deny, href);
  }
  if (!parsed || !allowed || denied) return Err("URL not allowed by the opener's scope: " + text);
  QXR_TRY_STATUS(platform::desktop().open_uri(href));
  return Json();
}

// Only existing paths inside the page's file-system reach (the fs scope,
// with the opener's leading-dot setting), judged as given and resolved.
// Anything outside is refused before it is looked at, so the answer there
// is the same whether the path exists or not.
Result<Json> reveal_item_in_dir(PluginCall& pc) {
  QXR_TRY(auto one, Args(pc.call).opt<std::string>("path"));
  QXR_TRY(auto many, Args(pc.call).opt<std::vector<std::string>>("paths"));
  if (one) QXR_TRY_STATUS(refuse_nul(pc.call, "path", *one));
  for (const auto& p : many.value_or(std::vector<std::string>{}))
    QXR_TRY_STATUS(refuse_nul(pc.call, "paths", p));
  std::vector<std::string> paths = many.value_or(std::vector<std::string>{});
  if (one) paths.insert(paths.begin(), *one);
  if (paths.empty()) return Err("no path to reveal");
  std::vector<std::string> resolved;
  for (const auto& p : paths) {
    auto r = judge_path(p, {}, "opener", *pc.context);
    if (!r) return Err("path not allowed by the opener's scope: " + p);
    resolved.push_back(r->string());
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    struct stat st;
    if (::stat(resolved[i].c_str(), &st) != 0)
      return Err("failed to reveal " + paths[i] + ": " + os_error(errno));
  }
  QXR_TRY_STATUS(platform::desktop().show_items(resolved));
  return Json();
}

}  // namespace

void register_opener_plugin(PluginTable& table) {
  table.add("opener", "open_url", answer_blocking(open_url));
  table.add("opener", "reveal_item_in_dir", answer_blocking(reveal_item_in_dir));
}

}  // namespace qxr::shell::plugins
