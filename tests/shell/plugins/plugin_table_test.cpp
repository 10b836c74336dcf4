// The plug-in table answers a command whose body throws, on the calling
// thread or on the blocking pool, with its failure; the exception never
// reaches the thread that delivered the call.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "shell/plugins/plugin_runner.h"

namespace qxr {
namespace {

using shell::plugins::answer_blocking;
using shell::plugins::answer_now;
using shell::plugins::PluginCall;

TEST(PluginTable, ACommandThatThrowsAnswersItsFailure) {
  testing::PluginRunner runner;
  auto& table = runner.table();
  table.add("t", "direct", [](PluginCall&) { throw std::runtime_error("direct boom"); });
  table.add("t", "now", answer_now([](PluginCall&) -> Result<Json> { throw 7; }));
  table.add("t", "blocking", answer_blocking([](PluginCall&) -> Result<Json> {
              if (std::filesystem::is_directory(std::string(300, 'n'))) return Json();
              throw std::logic_error("the name was short enough");
            }));
  table.add("t", "answered", [](PluginCall& pc) {
    pc.call.reply.ok("first");
    throw std::runtime_error("after the answer");
  });
  struct Row {
    const char* command;
    std::string answer;  // the error text, or the value's compact JSON
  };
  const Row rows[] = {
      {"direct", "command plugin:t|direct failed: direct boom"},
      {"now", "command plugin:t|now failed: an unknown exception"},
      {"blocking",
       "command plugin:t|blocking failed: filesystem error: status: File name too "
       "long [" +
           std::string(300, 'n') + "]"},
      {"answered", "\"first\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    auto answer = runner.call("t", r.command);
    EXPECT_EQ(answer ? json::compact(*answer) : answer.error().message(), r.answer);
  }
}

}  // namespace
}  // namespace qxr
