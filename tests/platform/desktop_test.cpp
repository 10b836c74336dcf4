// Revealing files goes to the file manager's ShowItems on the session bus
// (here python3-dbusmock's stand-in on the suite's private bus), with the
// files as file URIs.
#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/process.h"
#include "platform/desktop.h"

namespace qxr::platform {
namespace {

// The well-known name and object path of the file manager; dbusmock claims both, and the ShowItems
// call is expected to arrive there.
constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";

// Blocks for up to 2000 ms. No GError is passed, so any failure, such as the mock not yet owning
// the name, shows only as nullptr. A reply is a new reference that the caller must unref.
GVariant* call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(bus, kName, kPath, interface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

TEST(Desktop, ShowsItemsThroughTheFileManagerOnTheSessionBus) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr) << "no session bus";
  auto mock = process::spawn("/usr/bin/python3", {"-m", "dbusmock", kName, kPath, kName});
  ASSERT_TRUE(mock.ok()) << mock.error().message();
  GVariant* added = nullptr;
  // The spawned mock needs time to claim the name, so AddMethod is retried every 25 ms, up to 200
  // times (about 5 s). The first success both proves the mock is up and gives it a ShowItems
  // method that takes an array of strings and a string.
  for (int i = 0; i < 200 && added == nullptr; ++i) {
    added = call(bus, "org.freedesktop.DBus.Mock", "AddMethod",
                 g_variant_new("(sssss)", kName, "ShowItems", "ass", "", ""));
    if (added == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(added, nullptr) << "the mock file manager did not start";
  g_variant_unref(added);

  // The spaces in the first path check that they come out percent-encoded.
  Status shown = make_system_desktop()->show_items({"/tmp/a folder/report 1.pdf", "/tmp/b"});
  EXPECT_TRUE(shown.ok()) << shown.error().message();

  // GetCalls returns one array of (timestamp, method, arguments) records; the timestamp is
  // skipped, the method name is borrowed and the arguments come back as a new reference.
  GVariant* calls = call(bus, "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
  ASSERT_NE(calls, nullptr);
  std::vector<std::string> uris;
  GVariant* list = g_variant_get_child_value(calls, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    const char* method = nullptr;
    GVariant* args = nullptr;
    GVariant* entry = g_variant_get_child_value(list, i);
    g_variant_get(entry, "(t&s@av)", nullptr, &method, &args);
    if (std::string(method) == "ShowItems") {
      // The first argument is a variant boxing the array of URIs.
      GVariant* boxed = g_variant_get_child_value(args, 0);
      GVariant* items = g_variant_get_variant(boxed);
      for (gsize j = 0; j < g_variant_n_children(items); ++j) {
        GVariant* s = g_variant_get_child_value(items, j);
        uris.push_back(g_variant_get_string(s, nullptr));
        g_variant_unref(s);
      }
      g_variant_unref(items);
      g_variant_unref(boxed);
    }
    g_variant_unref(args);
    g_variant_unref(entry);
  }
  g_variant_unref(list);
  g_variant_unref(calls);
  EXPECT_EQ(uris,
            (std::vector<std::string>{"file:///tmp/a%20folder/report%201.pdf", "file:///tmp/b"}));
  mock->kill(SIGTERM);
  (void)mock->wait();
  g_object_unref(bus);
}

}  // namespace
}  // namespace qxr::platform
