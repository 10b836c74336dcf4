/*
 * Drives a plug-in command table synchronously for tests. call packs a command into a PluginCall
 * whose Reply fulfils a promise, runs it through the table and waits up to a bound for the answer.
 * RecordedEvents collects emitted events under a mutex and wakes waiters, so a test can block
 * until a given number of events has arrived.
 */
#include "shell/plugins/plugin_runner.h"

#include <future>

namespace qxr::testing {

// Appends the event and wakes every waiter; it always returns success.
Status RecordedEvents::emit(std::string_view name, const Json& payload) {
  std::lock_guard lock(m_);
  events_.push_back({std::string(name), payload});
  cv_.notify_all();
  return {};
}

// Returns a copy of all events recorded so far, which may be fewer than count when the bound
// elapses, so callers must check the size.
std::vector<RecordedEvent> RecordedEvents::wait_for(std::size_t count,
                                                    std::chrono::milliseconds bound) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, bound, [&] { return events_.size() >= count; });
  return events_;
}

PluginRunner::PluginRunner()
    : context_(shell::build_app_context({})),
      events_(std::make_shared<RecordedEvents>()),
      app_(events_, std::make_shared<ManagedState>()) {}

Result<Json> PluginRunner::call(const std::string& plugin, const std::string& command,
                                const Json& args,
                                std::vector<const shell::ScopeLists*> command_scopes,
                                const shell::ScopeLists* global_scope,
                                std::chrono::milliseconds bound) {
  // The promise is shared with the Reply callback, so it stays alive if the answer arrives after
  // call has already returned "no answer".
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto future = answer->get_future();
  Reply reply([answer](Result<Json> r) { answer->set_value(std::move(r)); });
  // The call name joins plug-in and command, e.g. "plugin:notification|notify".
  shell::plugins::PluginCall pc{Call{"plugin:" + plugin + "|" + command, Body(args), reply, app_},
                                plugin,
                                command,
                                std::move(command_scopes),
                                global_scope,
                                &context_};
  table_.run(std::move(pc));
  if (future.wait_for(bound) != std::future_status::ready) return Err("no answer");
  return future.get();
}

}  // namespace qxr::testing
