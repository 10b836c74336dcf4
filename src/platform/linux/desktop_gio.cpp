// Default handlers through GIO (which goes through the desktop portal inside
// a sandbox) and the file manager's D-Bus interface.
#include <gio/gio.h>

#include "platform/desktop.h"

namespace qxr::platform {
namespace {

// Lets a Desktop open URIs with the default handler through GIO and reveal files in a file
// manager. show_items first asks the session bus's FileManager1 service to show the given files.
// If that fails, it falls back to open_uri on the first file's parent folder. The helpers convert
// paths to file URIs and turn a GError into text while freeing it.
std::string take_error(GError* error) {
  // A null error yields "unknown error"; a real error is freed here, so the caller must not free
  // it again.
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string file_uri(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri;
  g_free(uri);
  g_object_unref(file);
  return out;
}

class GioDesktop final : public Desktop {
 public:
  Status open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
      return Err("failed to open " + uri + ": " + take_error(error));
    return {};
  }

  Status show_items(const std::vector<std::string>& paths) override {
    // An empty list succeeds without touching the bus.
    if (paths.empty()) return {};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
      GVariantBuilder uris;
      g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
      for (const auto& p : paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
      // This is a blocking call with a 5000 ms timeout; its arguments are the array of file URIs
      // and an empty second string.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      g_object_unref(bus);
      if (reply != nullptr) {
        g_variant_unref(reply);
        return {};
      }
    }
    // Any error from the bus or from the call is discarded, because the fallback below decides the
    // result.
    if (error != nullptr) g_error_free(error);
    // No file manager answers: open the folder itself.
    GFile* file = g_file_new_for_path(paths.front().c_str());
    GFile* parent = g_file_get_parent(file);
    g_object_unref(file);
    // A path with no parent, such as "/", ends in an error instead of a launch.
    if (parent == nullptr) return Err("no folder to show for " + paths.front());
    char* uri = g_file_get_uri(parent);
    g_object_unref(parent);
    Status opened = open_uri(uri);
    g_free(uri);
    return opened;
  }
};

}  // namespace

std::unique_ptr<Desktop> make_system_desktop() {
  return std::make_unique<GioDesktop>();
}

}  // namespace qxr::platform
