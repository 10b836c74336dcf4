// The notification plug-in against python3-dbusmock's notification server
// on a session bus of this test's own, so that parallel suites never share
// the server's name.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "shell/plugins/notification.h"
#include "shell/plugins/plugin_runner.h"

namespace qxr {
namespace {

using ::testing::HasSubstr;

// A dbus-daemon for this process, started before anything uses the bus.
class PrivateBus {
 public:
  // The instance is created on first use and never deleted, so no destructor runs at exit; the
  // daemon is stopped by the atexit handler registered in the constructor instead.
  static PrivateBus& get() {
    static auto* bus = new PrivateBus;
    return *bus;
  }
  // The address stays empty when the spawn fails or the daemon closes its output before printing
  // one, so this is false in both cases.
  bool ok() const { return !address_.empty(); }

 private:
  PrivateBus() {
    // --print-address=1 makes the daemon write its bus address to file descriptor 1, which is
    // piped here so the constructor can read it back.
    auto child = process::spawn("/usr/bin/dbus-daemon",
                                {"--session", "--nofork", "--nopidfile", "--print-address=1"},
                                {.out = process::Stdio::Pipe});
    if (!child) return;
    daemon_ = std::move(child).value();
    // Only the first line of output is the address: bytes are read one at a time up to the first
    // newline or end of stream, and the pipe is then closed.
    int fd = daemon_.take_stdout();
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fd);
    // Overwriting DBUS_SESSION_BUS_ADDRESS sends every later session-bus connection in this
    // process, the plug-in's included, to this daemon rather than to any inherited bus.
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // The handler calls get() again, which returns the existing instance, and sends SIGTERM to the
    // daemon when the process exits.
    std::atexit([] { get().daemon_.kill(SIGTERM); });
  }
  process::Child daemon_;
  std::string address_;
};

// One call the mock server received.
struct MockCall {
  std::string method;
  GVariant* args = nullptr;  // owned
};

// dbusmock's notification server, and what it was asked.
class MockServer {
 public:
  // Polls up to 200 times at 25 ms, about 5 s, for the notification name to gain an owner; if it
  // never does the constructor simply returns, so tests that need the server check owned()
  // themselves.
  MockServer() {
    auto child =
        process::spawn("/usr/bin/python3", {"-m", "dbusmock", "--template", "notification_daemon"});
    if (!child) return;
    child_ = std::move(child).value();
    for (int i = 0; i < 200 && !owned(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // After terminating and reaping the server it waits up to 200 × 10 ms for the bus to release the
  // name, so a following test that expects no server does not still see an owner.
  ~MockServer() {
    child_.kill(SIGTERM);
    (void)child_.wait();
    for (int i = 0; i < 200 && owned(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asks the bus daemon whether anyone owns org.freedesktop.Notifications; a missing bus or a
  // failed or timed-out call (2000 ms) all count as not owned.
  static bool owned() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (r == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has != FALSE;
  }
  // The (summary, body) of every Notify call, and the ids closed.
  struct Seen {
    std::vector<std::pair<std::string, std::string>> notified;
    std::vector<std::uint32_t> closed;
    std::vector<bool> silent;
  };
  // Reads dbusmock's call log through its Mock interface; each entry is (timestamp, method, boxed
  // args) as the "(t&s@av)" format shows, and the timestamp is discarded. A failed call yields an
  // empty Seen.
  static Seen seen() {
    Seen out;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Mock", "GetCalls", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    g_object_unref(bus);
    if (r == nullptr) return out;
    GVariant* calls = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* call = g_variant_get_child_value(calls, i);
      const char* method = nullptr;
      GVariant* args = nullptr;
      g_variant_get(call, "(t&s@av)", nullptr, &method, &args);
      // Each argument in the av array is boxed in a variant; this unboxes it and returns a new
      // reference that the caller must unref.
      auto arg = [&](gsize n) {
        GVariant* boxed = g_variant_get_child_value(args, n);
        GVariant* v = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return v;
      };
      // Notify's arguments are app_name, replaces_id, app_icon, summary, body, actions, hints and
      // expire_timeout, hence indices 3, 4 and 6.
      if (std::string(method) == "Notify") {
        GVariant* summary = arg(3);
        GVariant* body = arg(4);
        GVariant* hints = arg(6);
        out.notified.emplace_back(g_variant_get_string(summary, nullptr),
                                  g_variant_get_string(body, nullptr));
        gboolean quiet = FALSE;
        // silent is true only when the suppress-sound hint is present and true; a missing hint
        // makes g_variant_lookup return false.
        out.silent.push_back(g_variant_lookup(hints, "suppress-sound", "b", &quiet) && quiet);
        for (GVariant* v : {summary, body, hints}) g_variant_unref(v);
      } else if (std::string(method) == "CloseNotification") {
        GVariant* id = arg(0);
        out.closed.push_back(g_variant_get_uint32(id));
        g_variant_unref(id);
      }
      // method was taken with &s and borrows from call, so call is released only after method is
      // no longer read.
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(r);
    return out;
  }

 private:
  process::Child child_;
};

// SetUp brings up the private bus before the plug-in is registered, so any bus connection the
// plug-in makes lands on the private daemon.
class NotificationPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PrivateBus::get().ok());
    shell::plugins::register_notification_plugin(runner_.table());
  }
  Result<Json> call(const std::string& command, const Json& args = Json::object()) {
    return runner_.call("notification", command, args);
  }
  testing::PluginRunner runner_;
};

// The server logs calls in arrival order, so notify, show and the two batch entries must appear as
// four Notify calls in that order; show returns the id it was given.
TEST_F(NotificationPluginTest, ShowsNotificationsThroughTheServerAndClosesThem) {
  MockServer server;
  ASSERT_TRUE(MockServer::owned());
  EXPECT_EQ(*call("is_permission_granted"), Json(true));
  EXPECT_EQ(*call("request_permission"), "granted");
  EXPECT_EQ(*call("permission_state"), "granted");

  ASSERT_TRUE(
      call("notify", Json{{"options", Json{{"title", "Summary ready"}, {"body", "Weekly sync"}}}})
          .ok());
  auto id =
      call("show", Json{{"options", Json{{"title", "Quiet"}, {"id", 42u}, {"silent", true}}}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 42);
  ASSERT_TRUE(call("batch", Json{{"notifications",
                                  Json::array({Json{{"title", "One"}}, Json{{"title", "Two"}}})}})
                  .ok());

  auto seen = MockServer::seen();
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(seen.notified, ::testing::ElementsAre(P{"Summary ready", "Weekly sync"},
                                                    P{"Quiet", ""}, P{"One", ""}, P{"Two", ""}));
  EXPECT_THAT(seen.silent, ::testing::ElementsAre(false, true, false, false));

  auto active = call("get_active");
  ASSERT_TRUE(active.ok());
  // Removing id 42 must leave three active entries and produce exactly one CloseNotification on
  // the server.
  ASSERT_EQ(active->size(), 4u);
  ASSERT_TRUE(
      call("remove_active", Json{{"notifications", Json::array({Json{{"id", 42u}}})}}).ok());
  active = call("get_active");
  EXPECT_EQ(active->size(), 3u);
  for (const auto& n : *active) EXPECT_NE(n["id"], 42);
  EXPECT_EQ(MockServer::seen().closed.size(), 1u);
  EXPECT_EQ(*call("get_pending"), Json::array());
}

// Every case must fail with its message, and nothing may reach the server, not even the valid
// first entry of the bad batch.
TEST_F(NotificationPluginTest, RefusesBadOptionsBeforeShowingAnything) {
  MockServer server;
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"notify", Json{{"options", Json{{"body", "no title"}}}}, "missing field `title`"},
      {"notify", Json{{"options", Json{{"title", "later"}, {"schedule", Json{{"at", "x"}}}}}},
       "scheduled notifications are not available on this platform"},
      {"batch",
       Json{{"notifications", Json::array({Json{{"title", "fine"}}, Json{{"title", 5u}}})}},
       "invalid type: integer `5`, expected a string"},
      {"notify", Json::object(), "missing required key options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  EXPECT_TRUE(MockServer::seen().notified.empty());
}

// No MockServer here; this relies on earlier servers having released the name, which their
// destructors wait for.
TEST_F(NotificationPluginTest, WithoutAServerPermissionIsDeniedAndNothingIsShown) {
  ASSERT_FALSE(MockServer::owned());
  EXPECT_EQ(*call("is_permission_granted"), Json(false));
  EXPECT_EQ(*call("permission_state"), "denied");
  EXPECT_EQ(*call("check_permissions"), (Json{{"display", "denied"}}));
  auto r = call("notify", Json{{"options", Json{{"title", "x"}}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "notifications are not permitted: no notification server answers");
}

// Needs no server: a channel without a name is refused, and two registrations for the same event
// get distinct ids.
TEST_F(NotificationPluginTest, ChannelsAndListenersAreKept) {
  ASSERT_TRUE(
      call("create_channel", Json{{"channel", Json{{"id", "summaries"}, {"name", "Summaries"}}}})
          .ok());
  ASSERT_TRUE(
      call("create_channel", Json{{"channel", Json{{"id", "other"}, {"name", "Other"}}}}).ok());
  EXPECT_FALSE(call("create_channel", Json{{"channel", Json{{"id", "x"}}}}).ok());
  ASSERT_TRUE(call("delete_channel", Json{{"id", "other"}}).ok());
  EXPECT_EQ(*call("list_channels"),
            Json::array({Json{{"id", "summaries"}, {"name", "Summaries"}}}));
  auto a = call("register_listener", Json{{"event", "actionPerformed"}});
  auto b = call("register_listener", Json{{"event", "actionPerformed"}});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(call("register_action_types", Json{{"types", Json::array()}}).ok());
}

}  // namespace
}  // namespace qxr
