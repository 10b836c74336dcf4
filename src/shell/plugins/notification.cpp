/*
 * Serves the page's notification commands by showing desktop notifications through the platform
 * service and keeping a record of the ones it put up. One State is created on first use and never
 * freed. It holds the map from page id to server id, the id counter, the channels, the action
 * types and the listener counter, all under one mutex. Every command reaches run through
 * answer_blocking, so it runs on the blocking pool. show and close_ids call the platform service
 * and update the record, while the channel, action-type and listener commands only change State.
 */
#include "shell/plugins/notification.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/notifications.h"
#include "shell/plugins/plugin_args.h"

namespace qxr::shell::plugins {
namespace {

// What the plug-in remembers between calls.
struct Shown {
  // The number the notification server gave this notification; close_ids passes it to close, and
  // show compares it to decide whether a replaced entry must be closed.
  std::uint32_t server_id = 0;
  std::string title;
  std::string body;
};
struct State {
  std::mutex m;                          // guards everything below
  std::map<std::int64_t, Shown> active;  // by the page's id
  // Page-given ids and generated ids share one map, so a generated id that equals one the page
  // chose replaces that record.
  std::int64_t next_id = 1;              // for notifications the page gave no id
  std::vector<Json> channels;
  Json action_types = Json::array();
  // Each register_listener call takes the next number; nothing is stored for the listener itself.
  std::uint32_t next_listener = 1;
};

State& state() {
  // Allocated once and never deleted, so the state is still there for calls that arrive while
  // static objects are being destroyed; the function-local static makes the first creation
  // thread-safe.
  static auto* s = new State;
  return *s;
}

std::string permission() {
  // The service is asked on every call; nothing is asked of the user, so request_permission
  // answers this same text.
  return platform::notifications().server_available() ? "granted" : "denied";
}

struct Options {
  platform::DesktopNotification notification;
  std::optional<std::int64_t> id;
};

// Turns one options object into Options. A non-object value, a non-null schedule or a failed field
// read becomes an error, and the schedule is refused before any field is read. Example:
// {"title":"Hi"} gives body "", icon "", silent false and no id.
Result<Options> read_options(const Call& call, const Json& value, std::string_view key) {
  if (!value.is_object())
    return arg_error(call, key, json::mismatch(value, "notification options"));
  if (value.contains("schedule") && !value["schedule"].is_null())
    return Err("scheduled notifications are not available on this platform");
  auto read = json::read_object(value, "notification options", [](const json::ObjectReader& r) {
    Options o;
    o.notification.title = r.req<std::string>("title");
    o.notification.body = r.opt<std::string>("body").value_or("");
    o.notification.icon = r.opt<std::string>("icon").value_or("");
    o.notification.silent = r.opt<bool>("silent").value_or(false);
    o.id = r.opt<std::int64_t>("id");
    return o;
  });
  if (!read) return arg_error(call, key, read.error().message());
  return std::move(read).value();
}

// Shows one notification; the page's id for it.
Result<std::int64_t> show(const Options& o) {
  if (permission() != "granted")
    return Err("notifications are not permitted: no notification server answers");
  // The server is asked before the lock is taken, so this blocking call never holds the mutex.
  QXR_TRY(auto server_id, platform::notifications().show(o.notification));
  State& s = state();
  std::lock_guard lock(s.m);
  // next_id advances only when the page gave no id: with id 5 first and then no id, the second
  // call gets 1 and next_id becomes 2.
  std::int64_t id = o.id.value_or(s.next_id++);
  // Reusing an id replaces the record, and the older notification is closed unless the server
  // handed back the same number; a failed close is ignored.
  if (auto old = s.active.find(id); old != s.active.end() && old->second.server_id != server_id)
    (void)platform::notifications().close(old->second.server_id);
  s.active[id] = Shown{server_id, o.notification.title, o.notification.body};
  return id;
}

// Takes the page's notifications `ids` off the screen.
Status close_ids(const std::vector<std::int64_t>& ids) {
  // Server ids are gathered under the lock and closed after it is released, so no platform call
  // runs while holding the mutex; unknown ids are skipped.
  std::vector<std::uint32_t> server_ids;
  {
    State& s = state();
    std::lock_guard lock(s.m);
    for (auto id : ids) {
      if (auto it = s.active.find(id); it != s.active.end()) {
        server_ids.push_back(it->second.server_id);
        s.active.erase(it);
      }
    }
  }
  // The first failed close stops the loop and is returned, but every matched record has already
  // been erased.
  for (auto sid : server_ids) QXR_TRY_STATUS(platform::notifications().close(sid));
  return {};
}

// The ids of `notifications`: numbers, or objects with the key "id".
Result<std::vector<std::int64_t>> ids_arg(const Call& call) {
  QXR_TRY(auto list, Args(call).req<std::vector<Json>>("notifications"));
  std::vector<std::int64_t> out;
  for (const Json& v : list) {
    // {"id":3} and 3 both give 3; an object without "id" is read itself as the number and so
    // fails.
    const Json& id = v.is_object() && v.contains("id") ? v["id"] : v;
    auto n = json::get<std::int64_t>(id);
    if (!n) return arg_error(call, "notifications", n.error().message());
    out.push_back(*n);
  }
  return out;
}

// Dispatches on the command text; a command not matched here answers with the full key in
// call.name.
Result<Json> run(const PluginCall& pc) {
  const Call& call = pc.call;
  const std::string& c = pc.command;
  State& s = state();
  if (c == "is_permission_granted") return Json(permission() == "granted");
  if (c == "request_permission" || c == "permission_state") return Json(permission());
  if (c == "check_permissions") return Json{{"display", permission()}};
  if (c == "notify" || c == "show") {
    QXR_TRY(auto value, Args(call).req<Json>("options"));
    QXR_TRY(auto options, read_options(call, value, "options"));
    QXR_TRY(auto id, show(options));
    // notify answers null and show answers the page's id.
    return c == "show" ? Json(id) : Json();
  }
  if (c == "batch") {
    QXR_TRY(auto list, Args(call).req<std::vector<Json>>("notifications"));
    std::vector<Options> all;
    for (const Json& v : list) {
      // Every entry is read before any is shown, so one malformed entry shows nothing.
      QXR_TRY(auto o, read_options(call, v, "notifications"));
      all.push_back(std::move(o));
    }
    // A failing show stops here, and the notifications shown before it stay on screen.
    for (const auto& o : all) QXR_TRY_STATUS(show(o));
    return Json();
  }
  if (c == "get_active") {
    std::lock_guard lock(s.m);
    Json out = Json::array();
    // The map keeps the ids sorted, so the page gets the notifications in ascending id order.
    for (const auto& [id, n] : s.active)
      out.push_back(Json{{"id", id}, {"title", n.title}, {"body", n.body}});
    return out;
  }
  if (c == "get_pending") return Json::array();
  if (c == "remove_active" || c == "cancel") {
    QXR_TRY(auto ids, ids_arg(call));
    QXR_TRY_STATUS(close_ids(ids));
    return Json();
  }
  if (c == "create_channel") {
    QXR_TRY(auto channel, Args(call).req<Json>("channel"));
    if (!channel.is_object() || !channel.contains("id") || !channel["id"].is_string() ||
        !channel.contains("name") || !channel["name"].is_string())
      return arg_error(call, "channel", "a channel is an object with the texts `id` and `name`");
    std::lock_guard lock(s.m);
    // A channel with an existing id replaces the old one and moves to the end of the list.
    std::erase_if(s.channels, [&](const Json& ch) { return ch["id"] == channel["id"]; });
    s.channels.push_back(channel);
    return Json();
  }
  if (c == "delete_channel") {
    QXR_TRY(auto id, Args(call).req<std::string>("id"));
    std::lock_guard lock(s.m);
    std::erase_if(s.channels, [&](const Json& ch) { return ch["id"] == id; });
    return Json();
  }
  if (c == "list_channels") {
    std::lock_guard lock(s.m);
    return Json(s.channels);
  }
  if (c == "register_action_types") {
    QXR_TRY(auto types, Args(call).req<std::vector<Json>>("types"));
    std::lock_guard lock(s.m);
    // The whole list is replaced, not merged.
    s.action_types = Json(types);
    return Json();
  }
  if (c == "register_listener") {
    // The event is read only to require it; the answer is just the next counter value.
    QXR_TRY(auto event, Args(call).req<std::string>("event"));
    std::lock_guard lock(s.m);
    return Json(s.next_listener++);
  }
  return Err("Command " + call.name + " not found");
}

}  // namespace

void register_notification_plugin(PluginTable& table) {
  // Installing a command twice aborts in PluginTable::add, so each of these names may appear once.
  for (const char* command :
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}) {
    // Every command may wait on the session bus.
    table.add("notification", command, answer_blocking(run));
  }
}

}  // namespace qxr::shell::plugins
