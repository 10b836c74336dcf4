/*
 * Routes a granted plug-in call to its installed handler, and supplies the wrappers that decide on
 * which thread a handler answers. run_granted checks the grant, gathers the command scopes of the
 * allowing entries and the plug-in's global scope, and builds a PluginCall. PluginTable::run then
 * looks up that call's handler by plugin and command. answer_now, answer_blocking and
 * answer_with_window wrap a body that returns Result<Json> into a handler that answers the reply
 * with it.
 */
#include "shell/plugins/plugin.h"

#include <cstdio>
#include <cstdlib>

#include "core/runtime.h"
#include "shell/app_context.h"
#include "shell/plugins/window_host.h"

namespace qxr::shell::plugins {

void PluginTable::add(std::string plugin, std::string command, PluginHandler handler,
                      std::size_t json_body_bytes) {
  // The key is the (plugin, command) pair; emplace leaves the first entry in place and reports the
  // duplicate, which is named before aborting.
  auto [it, inserted] = handlers_.emplace(std::pair(std::move(plugin), std::move(command)),
                                          Entry{std::move(handler), json_body_bytes});
  if (!inserted) {
    std::fprintf(stderr, "plug-in command %s|%s installed twice\n", it->first.first.c_str(),
                 it->first.second.c_str());
    std::abort();
  }
}

bool PluginTable::has(std::string_view plugin, std::string_view command) const {
  return handlers_.find(std::pair(std::string(plugin), std::string(command))) != handlers_.end();
}

std::size_t PluginTable::json_body_bytes(std::string_view key) const {
  // A key not of the "plugin:NAME|COMMAND" form splits to two empty names, which find no entry
  // unless one was added under empty names, giving 0.
  auto [plugin, command] = split_plugin_key(key);
  auto it = handlers_.find(std::pair(std::string(plugin), std::string(command)));
  return it == handlers_.end() ? 0 : it->second.json_body_bytes;
}

void PluginTable::run(PluginCall call) const {
  auto it = handlers_.find(std::pair(call.plugin, call.command));
  if (it == handlers_.end()) {
    call.call.reply.err("Command " + call.call.name + " not found");
    return;
  }
  // A handler that throws before it answered is answered with the failure;
  // the exception never reaches the window's loop.
  try {
    it->second.handler(call);
  } catch (...) {
    call.call.reply.err(command_failure(call.call.name, std::current_exception()));
  }
}

void run_granted(const PluginTable& table, const AppContext& context, Call call,
                 const Caller& caller, PageEvents* events, WindowHost* window) {
  const CommandGrant& grant = context.permissions.grant;
  auto allowed = grant.check(call.name, caller);
  if (!allowed) {
    call.reply.answer(std::move(allowed).error());
    return;
  }
  auto [plugin_name, command_name] = split_plugin_key(call.name);
  std::string plugin(plugin_name), command(command_name);
  std::vector<const ScopeLists*> scopes;
  // Only entries that carry a scope name contribute, and a name missing from the grant's command
  // scopes is skipped; the pointers refer into the grant held by the context.
  for (const GrantEntry* e : *allowed) {
    if (!e->scope) continue;
    if (auto s = grant.command_scopes.find(*e->scope); s != grant.command_scopes.end())
      scopes.push_back(&s->second);
  }
  const ScopeLists* global = nullptr;
  // Global scopes are keyed by the plug-in's manifest name from the catalogue, not by the plug-in
  // name itself.
  const std::string manifest = manifest_of_plugin(context.permissions.catalogue, plugin);
  if (auto g = grant.global_scopes.find(manifest); g != grant.global_scopes.end())
    global = &g->second;
  PluginCall pc{std::move(call),
                std::move(plugin),
                std::move(command),
                std::move(scopes),
                global,
                &context,
                events,
                window};
  table.run(std::move(pc));
}

PluginHandler answer_now(std::function<Result<Json>(PluginCall&)> body) {
  return [body = std::move(body)](PluginCall& call) { call.call.reply.answer(body(call)); };
}

PluginHandler answer_blocking(std::function<Result<Json>(PluginCall&)> body) {
  // The body is shared through a pointer so each queued task copies only that pointer, while the
  // PluginCall is copied into the task because the caller's reference ends when the handler
  // returns.
  return [body = std::make_shared<std::function<Result<Json>(PluginCall&)>>(std::move(body))](
             PluginCall& call) {
    rt::spawn_blocking([body, call]() mutable {
      // run_guarded answers a throw inside the body as a failure, because the table's catch in run
      // does not surround this pool thread.
      call.call.reply.answer(run_guarded(call.call.name, [&] { return (*body)(call); }));
    });
  };
}

PluginHandler answer_with_window(std::function<Result<Json>(PluginCall&, WindowHost&)> body) {
  return [body = std::move(body)](PluginCall& call) {
    if (call.window == nullptr) {
      call.call.reply.err("plugin:" + call.plugin + "|" + call.command +
                          " needs a window, and there is none");
      return;
    }
    call.call.reply.answer(body(call, *call.window));
  };
}

// "plugin:fs|read" gives "fs" and "read", and "plugin:a|b|c" gives "a" and "b|c"; a key with no
// bar or without the prefix gives two empty views, and the views point into `key`.
std::pair<std::string_view, std::string_view> split_plugin_key(std::string_view key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (key.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string_view rest = key.substr(kPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return {};
  return {rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace qxr::shell::plugins
