// The second-instance callback and the redaction of deep links in logs.
#include <gtest/gtest.h>

#include "lib/setup.h"

namespace qxr {
namespace {

struct Recorder final : EventSink, WindowHost {
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> presented;
  Status emit(std::string_view name, const Json& payload) override {
    events.emplace_back(std::string(name), payload);
    return {};
  }
  bool present(std::string_view label) override {
    presented.emplace_back(label);
    return true;
  }
};

TEST(SecondInstance, EmitsOneEventPerDeepLinkAndBringsTheWindowForward) {
  struct Row {
    std::vector<std::string> argv;
    std::vector<std::string> links;
  };
  const std::vector<Row> rows = {
      {{"/usr/bin/quorvella-ai", "quorvella://auth?code=1#t", "--flag"},
       {"quorvella://auth?code=1#t"}},
      {{"/usr/bin/quorvella-ai", "QUORVELLA://auth"}, {}},
      {{"/usr/bin/quorvella-ai", "quorvella:/auth"}, {}},
      {{"/usr/bin/quorvella-ai", "quorvella://a", "quorvella://b"},
       {"quorvella://a", "quorvella://b"}},
      {{"/usr/bin/quorvella-ai"}, {}},
      {{}, {}},
      {{"quorvella://"}, {"quorvella://"}},
  };
  for (const auto& r : rows) {
    auto rec = std::make_shared<Recorder>();
    AppHandle app(rec, std::make_shared<ManagedState>(), rec);
    on_second_instance(app, r.argv, "/tmp");
    EXPECT_EQ(rec->presented, std::vector<std::string>{"main"});
    ASSERT_EQ(rec->events.size(), r.links.size());
    for (std::size_t i = 0; i < r.links.size(); ++i) {
      EXPECT_EQ(rec->events[i].first, "deep-link-received");
      EXPECT_EQ(rec->events[i].second, Json::array({r.links[i]}));
    }
  }
}

TEST(SecondInstance, WorksWithoutWindowsOrEventSink) {
  AppHandle app(nullptr, std::make_shared<ManagedState>());
  on_second_instance(app, {"x", "quorvella://a"}, "/");  // emission fails, ignored
}

TEST(DeepLinkRedaction, HidesQueryAndFragment) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"quorvella://auth/callback?code=secret&state=s#access_token=t",
       "quorvella://auth/callback?[redacted]#[redacted]"},
      {"quorvella://auth/callback?code=secret", "quorvella://auth/callback?[redacted]"},
      {"quorvella://auth#token", "quorvella://auth#[redacted]"},
      {"quorvella://auth#frag?notquery", "quorvella://auth#[redacted]"},
      {"quorvella://plain/path", "quorvella://plain/path"},
      {"QUORVELLA://x?code=1", "QUORVELLA://x?[redacted]"},
      {"--flag=a?b", "--flag=a?b"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(redact_link(r.in), r.out) << r.in;
}

TEST(SetupApp, PublishesTheHandleOnce) {
  auto rec = std::make_shared<Recorder>();
  AppHandle first(rec, std::make_shared<ManagedState>());
  setup_app(first);
  ASSERT_NE(app_handle(), nullptr);
  (void)app_handle()->emit("x", Json());
  AppHandle second(std::make_shared<Recorder>(), std::make_shared<ManagedState>());
  setup_app(second);
  (void)app_handle()->emit("y", Json());
  EXPECT_EQ(rec->events.size(), 2u);
}

}  // namespace
}  // namespace qxr
