/*
 * Keeps a process-wide table from numbers to shared resources under one mutex, so other commands
 * can hand the page a number and later find the object by it. add_resource stores and numbers a
 * resource, find_resource hands out a shared reference, and the page's close command drops the
 * table's own reference.
 */
#include "shell/plugins/resources.h"

#include <map>
#include <mutex>

namespace qxr::shell::plugins {
namespace {
// Guards g_table and g_next; taken alone.
std::mutex g_mutex;
std::map<std::uint32_t, std::shared_ptr<Resource>> g_table;
std::uint32_t g_next = 1;
}  // namespace

std::uint32_t add_resource(std::shared_ptr<Resource> r) {
  std::lock_guard lock(g_mutex);
  while (g_next == 0 || g_table.contains(g_next)) ++g_next;
  g_table[g_next] = std::move(r);
  return g_next++;
}

std::shared_ptr<Resource> find_resource(std::uint32_t rid) {
  std::lock_guard lock(g_mutex);
  auto it = g_table.find(rid);
  return it == g_table.end() ? nullptr : it->second;
}

void register_resources_plugin(PluginTable& table) {
  table.add("resources", "close", answer_now([](PluginCall& c) -> Result<Json> {
              QXR_TRY(auto rid, Args(c.call).req<std::uint32_t>("rid"));
              std::shared_ptr<Resource> gone;  // released outside the lock
              {
                std::lock_guard lock(g_mutex);
                auto it = g_table.find(rid);
                if (it == g_table.end())
                  return Err("resource id " + std::to_string(rid) + " is invalid");
                // A resource held elsewhere lives on; when this was the last reference, its
                // destructor runs as `gone` goes out of scope.
                gone = std::move(it->second);
                g_table.erase(it);
              }
              return Json();
            }));
}

}  // namespace qxr::shell::plugins
