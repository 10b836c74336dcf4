// "resources": the handles that other commands hand the page (open files,
// images), by number, and `close` for them.
#pragma once

#include <cstdint>
#include <memory>

#include "shell/plugins/plugin.h"

namespace qxr::shell::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
};

// Keeps `r` and answers its number (never 0).
std::uint32_t add_resource(std::shared_ptr<Resource> r);
// The resource of that number when it is of type T, else null.
std::shared_ptr<Resource> find_resource(std::uint32_t rid);
template <class T>
std::shared_ptr<T> resource(std::uint32_t rid) {
  return std::dynamic_pointer_cast<T>(find_resource(rid));
}
// Reads the page's "rid" argument and finds that resource of type T.
template <class T>
Result<std::shared_ptr<T>> resource_arg(const Call& call) {
  QXR_TRY(auto rid, Args(call).req<std::uint32_t>("rid"));
  auto r = resource<T>(rid);
  if (!r) return Err("resource id " + std::to_string(rid) + " is invalid");
  return r;
}

void register_resources_plugin(PluginTable& table);

}  // namespace qxr::shell::plugins
