// Runs plug-in calls the way the bridge does after the grant check: one
// PluginTable, the application context, and events recorded in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "dispatch/app_handle.h"
#include "shell/app_context.h"
#include "shell/plugins/plugin.h"

namespace qxr::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordedEvents final : public EventSink {
 public:
  Status emit(std::string_view name, const Json& payload) override;
  // Waits until `count` events have arrived (or the bound passes); all so far.
  std::vector<RecordedEvent> wait_for(std::size_t count,
                                      std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

class PluginRunner {
 public:
  PluginRunner();
  shell::plugins::PluginTable& table() { return table_; }
  shell::AppContext& context() { return context_; }
  RecordedEvents& events() { return *events_; }

  // Runs "plugin:PLUGIN|COMMAND" with `args` and the given scopes and waits
  // for its answer (an error "no answer" after the bound).
  Result<Json> call(const std::string& plugin, const std::string& command,
                    const Json& args = Json::object(),
                    std::vector<const shell::ScopeLists*> command_scopes = {},
                    const shell::ScopeLists* global_scope = nullptr,
                    std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  shell::plugins::PluginTable table_;
  shell::AppContext context_;
  std::shared_ptr<RecordedEvents> events_;
  AppHandle app_;
};

}  // namespace qxr::testing
