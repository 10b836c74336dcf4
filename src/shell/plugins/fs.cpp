// Every command refuses a path holding a NUL, resolves its path (baseDir
// folder, ".." and every symbolic link), judges it against the scope as
// given and resolved, and then acts on that resolved path only, opening it
// without following links and only when it is a regular file.
#include "shell/plugins/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/text.h"
#include "shell/app_context.h"
#include "shell/plugins/folders.h"
#include "shell/plugins/fs_scope.h"
#include "shell/plugins/plugin_args.h"
#include "shell/plugins/resources.h"

namespace qxr::shell::plugins {
namespace {

namespace fs = std::filesystem;

class OpenFile final : public Resource {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() override { ::close(fd_); }
  int fd() const { return fd_; }
  std::mutex m;  // one write at a time

 private:
  int fd_;
};

Result<Json> options_of(const Call& call) {
  QXR_TRY(auto options, Args(call).opt<Json>("options"));
  if (!options) return Json::object();
  if (!options->is_object())
    return Err("invalid args `options` for command `" + call.name + "`: expected a map");
  return *options;
}

bool flag(const Json& options, const char* key, bool fallback = false) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Permission bits only: no set-user-id, set-group-id or sticky bit on
// anything created (the process umask then applies as the system does).
unsigned mode_of(const Json& options, unsigned fallback) {
  auto it = options.find("mode");
  return (it != options.end() && it->is_number_unsigned() ? it->get<unsigned>() : fallback) & 0777;
}

// The resolved path of the call's "path" argument, inside the scope.
Result<fs::path> scoped_path(PluginCall& pc, const Json& options) {
  QXR_TRY(auto text, Args(pc.call).req<std::string>("path"));
  QXR_TRY_STATUS(refuse_nul(pc.call, "path", text));
  fs::path path(text);
  if (auto base = options.find("baseDir"); base != options.end() && base->is_string()) {
    auto folder = base_directory(base->get<std::string>(), *pc.context);
    if (!folder) return Err("unknown base directory: " + base->get<std::string>());
    if (path.is_absolute()) return Err("path must be relative to its base directory: " + text);
    path = *folder / path;
  }
  if (!path.is_absolute()) return Err("path must be absolute: " + text);
  auto resolved = judge_fs_path(path, pc.command_scopes, *pc.context);
  if (!resolved) return Err("path not allowed by the file-system scope: " + text);
  return resolved;
}

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(os_error(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

int open_flags(const Json& o) {
  const bool append = flag(o, "append");
  const bool write = flag(o, "write") || append;
  const bool read = flag(o, "read", !write);
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (append) flags |= O_APPEND;
  if (flag(o, "truncate")) flags |= O_TRUNC;
  if (flag(o, "create")) flags |= O_CREAT;
  if (flag(o, "createNew")) flags |= O_CREAT | O_EXCL;
  return flags;
}

// write_file and write_text_file: create (by default) and replace, or append.
Result<Json> write_contents(PluginCall& pc, const std::uint8_t* data, std::size_t size) {
  QXR_TRY(auto o, options_of(pc.call));
  QXR_TRY(auto path, scoped_path(pc, o));
  int flags = O_WRONLY | (flag(o, "append") ? O_APPEND : O_TRUNC);
  if (flag(o, "create", true)) flags |= O_CREAT;
  if (flag(o, "createNew")) flags |= O_CREAT | O_EXCL;
  auto fd = open_regular(path, flags, mode_of(o, 0666));
  if (!fd) return Err("failed to open file at path " + path.string() + ": " + fd.error().message());
  Status written = write_all(*fd, data, size);
  ::close(*fd);
  if (!written) return Err("failed to write " + path.string() + ": " + written.error().message());
  return Json();
}

Result<Json> exists(PluginCall& pc) {
  QXR_TRY(auto o, options_of(pc.call));
  QXR_TRY(auto path, scoped_path(pc, o));
  // Looked up like every other command's open, so a link swapped into the
  // path after the scope check is not followed; the last name itself is
  // not followed either, as lstat would not.
  auto fd = open_no_follow(path, O_PATH, 0);
  if (!fd) return Json(false);
  ::close(*fd);
  return Json(true);
}

Result<Json> mkdir(PluginCall& pc) {
  QXR_TRY(auto o, options_of(pc.call));
  QXR_TRY(auto path, scoped_path(pc, o));
  const unsigned mode = mode_of(o, 0777);
  std::vector<fs::path> chain = {path};
  if (flag(o, "recursive")) {
    struct stat st;
    for (fs::path p = path.parent_path(); p != p.root_path() && ::lstat(p.c_str(), &st) != 0;
         p = p.parent_path())
      chain.insert(chain.begin(), p);
  }
  for (const auto& dir : chain) {
    Status made = mkdir_no_follow(dir, mode);
    // A folder already there is what a recursive mkdir asks for; a name the
    // system cannot look up fails with the reason mkdir gave.
    std::error_code ec;
    if (!made && !(flag(o, "recursive") && fs::is_directory(dir, ec)))
      return Err("failed to create directory " + dir.string() + ": " + made.error().message());
  }
  return Json();
}

Result<Json> open(PluginCall& pc) {
  QXR_TRY(auto o, options_of(pc.call));
  QXR_TRY(auto path, scoped_path(pc, o));
  auto fd = open_regular(path, open_flags(o), mode_of(o, 0666));
  if (!fd) return Err("failed to open file at path " + path.string() + ": " + fd.error().message());
  return Json(add_resource(std::make_shared<OpenFile>(*fd)));
}

Result<Json> write(PluginCall& pc) {
  QXR_TRY(auto file, resource_arg<OpenFile>(pc.call));
  QXR_TRY(auto data, Args(pc.call).req<std::vector<std::uint8_t>>("data"));
  std::lock_guard lock(file->m);
  QXR_TRY_STATUS(write_all(file->fd(), data.data(), data.size()));
  return Json(data.size());
}

Result<Json> write_file(PluginCall& pc) {
  QXR_TRY(auto data, Args(pc.call).req<std::vector<std::uint8_t>>("data"));
  return write_contents(pc, data.data(), data.size());
}

Result<Json> write_text_file(PluginCall& pc) {
  QXR_TRY(auto data, Args(pc.call).req<std::string>("data"));
  return write_contents(pc, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

Result<Json> read_text_file(PluginCall& pc) {
  QXR_TRY(auto o, options_of(pc.call));
  QXR_TRY(auto path, scoped_path(pc, o));
  auto fd = open_regular(path, O_RDONLY, 0);
  if (!fd) return Err("failed to open file at path " + path.string() + ": " + fd.error().message());
  auto text = read_to_end(*fd);
  if (!text) return Err("failed to read " + path.string() + ": " + text.error().message());
  if (!text::is_valid_utf8(*text)) return Err("file is not valid UTF-8: " + path.string());
  return Json(std::move(*text));
}

}  // namespace

void register_fs_plugin(PluginTable& table) {
  table.add("fs", "exists", answer_blocking(exists));
  table.add("fs", "mkdir", answer_blocking(mkdir));
  table.add("fs", "open", answer_blocking(open));
  table.add("fs", "write", answer_blocking(write));
  table.add("fs", "write_file", answer_blocking(write_file));
  table.add("fs", "write_text_file", answer_blocking(write_text_file));
  table.add("fs", "read_text_file", answer_blocking(read_text_file));
}

}  // namespace qxr::shell::plugins
