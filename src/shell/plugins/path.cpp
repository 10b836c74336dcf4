// "path": folder variables and lexical path operations for the page.
#include "shell/plugins/path.h"

#include <unistd.h>

#include <filesystem>

#include "shell/plugins/folders.h"

namespace qxr::shell::plugins {
namespace {

namespace fs = std::filesystem;

Result<std::string> path_arg(const PluginCall& pc) {
  return Args(pc.call).req<std::string>("path");
}

// Normalizes lexically and strips trailing slashes but keeps a lone "/": "a/b/../c/" gives "a/c",
// and an empty input or result gives ".".
std::string normal(const fs::path& p) {
  if (p.empty()) return ".";
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

fs::path cwd() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  // Falls back to "/" when the working directory cannot be read, so resolve always starts from an
  // absolute path.
  return ec ? fs::path("/") : p;
}

Result<Json> resolve_directory(PluginCall& pc) {
  QXR_TRY(auto name, Args(pc.call).req<std::string>("directory"));
  QXR_TRY(auto sub, Args(pc.call).opt<std::string>("path"));
  auto folder = base_directory(name, *pc.context);
  if (!folder) return Err("unknown path: no folder for " + name + " on this system");
  // An absolute `path` replaces the folder, as fs::path's / does.
  return Json(normal(sub ? *folder / *sub : *folder));
}

Result<Json> resolve(PluginCall& pc) {
  QXR_TRY(auto parts, Args(pc.call).req<std::vector<std::string>>("paths"));
  fs::path p = cwd();
  for (const auto& part : parts) p /= part;  // an absolute part starts over
  return Json(normal(p));
}

Result<Json> join(PluginCall& pc) {
  QXR_TRY(auto parts, Args(pc.call).req<std::vector<std::string>>("paths"));
  // Starting empty, ["a","../b"] gives "b" and an empty list gives ".".
  fs::path p;
  for (const auto& part : parts) p /= part;
  return Json(normal(p));
}

Result<Json> dirname(PluginCall& pc) {
  QXR_TRY(auto text, path_arg(pc));
  fs::path p = fs::path(normal(text));
  // "/" (no relative part) and a bare name such as "a" (no parent) both fail, while "/a" gives
  // "/".
  if (!p.has_relative_path() || !p.has_parent_path())
    return Err("Couldn't get the parent directory of " + text);
  return Json(p.parent_path().string());
}

Result<Json> extname(PluginCall& pc) {
  QXR_TRY(auto text, path_arg(pc));
  std::string ext = fs::path(normal(text)).extension().string();
  // Size under 2 means no extension or a lone dot: "a.txt" gives "txt", while "a.", "a" and
  // ".bashrc" fail.
  if (ext.size() < 2) return Err("Couldn't get the extension of " + text);
  return Json(ext.substr(1));
}

Result<Json> basename(PluginCall& pc) {
  QXR_TRY(auto text, path_arg(pc));
  QXR_TRY(auto ext, Args(pc.call).opt<std::string>("ext"));
  fs::path p = fs::path(normal(text));
  // Normalizing first means "a/b/" is read as "a/b"; "/" has no filename and fails.
  if (!p.has_filename() || p.filename() == "..") return Err("Couldn't get the basename of " + text);
  std::string name = p.filename().string();
  // The suffix is cut only when something remains: "a.txt" with ".txt" gives "a", but ".txt" with
  // ".txt" stays ".txt".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
    name.resize(name.size() - ext->size());
  return Json(name);
}

}  // namespace

void register_path_plugin(PluginTable& table) {
  table.add("path", "resolve_directory", answer_now(resolve_directory));
  table.add("path", "resolve", answer_now(resolve));
  table.add("path", "normalize", answer_now([](PluginCall& pc) -> Result<Json> {
              QXR_TRY(auto text, path_arg(pc));
              return Json(normal(text));
            }));
  table.add("path", "join", answer_now(join));
  table.add("path", "dirname", answer_now(dirname));
  table.add("path", "extname", answer_now(extname));
  table.add("path", "basename", answer_now(basename));
  table.add("path", "is_absolute", answer_now([](PluginCall& pc) -> Result<Json> {
              QXR_TRY(auto text, path_arg(pc));
              // Judged on the raw text, not the normalized form.
              return Json(fs::path(text).is_absolute());
            }));
}

}  // namespace qxr::shell::plugins
