// Desktop notifications through libnotify (the freedesktop notification
// service on the session bus). Calls are serialised by one lock; each is a
// short D-Bus round trip. The notification objects stay alive until closed,
// so that a notification can be taken off the screen by its id.
#include <libnotify/notify.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/notifications.h"

namespace qxr::platform {
namespace {

// The application name passed to notify_init on first use.
constexpr const char* kAppName = "Quorvella AI";

class LibnotifyNotifications final : public Notifications {
 public:
  // Releases the references still held in shown_; it sends no close request.
  ~LibnotifyNotifications() override {
    for (auto& [id, n] : shown_) g_object_unref(n);
  }

  bool server_available() override {
    std::lock_guard lock(m_);
    // Initialisation is lazy and is tried again on each call until it succeeds.
    if (!init()) return false;
    char* name = nullptr;
    // Returns true only when the server answered the information request; the returned name is
    // freed unread.
    gboolean answered = notify_get_server_info(&name, nullptr, nullptr, nullptr);
    g_free(name);
    return answered != FALSE;
  }

  Result<std::uint32_t> show(const DesktopNotification& d) override {
    std::lock_guard lock(m_);
    if (!init()) return Err("the notification library could not be initialised");
    // An empty body or icon is passed as null rather than as an empty string.
    NotifyNotification* n =
        notify_notification_new(d.title.c_str(), d.body.empty() ? nullptr : d.body.c_str(),
                                d.icon.empty() ? nullptr : d.icon.c_str());
    // Without a timeout, the server's default applies.
    if (d.timeout_ms) notify_notification_set_timeout(n, *d.timeout_ms);
    notify_notification_set_urgency(n, d.urgency == NotificationUrgency::Low ? NOTIFY_URGENCY_LOW
                                       : d.urgency == NotificationUrgency::Critical
                                           ? NOTIFY_URGENCY_CRITICAL
                                           : NOTIFY_URGENCY_NORMAL);
    // The suppress-sound hint asks the server to play no sound.
    if (d.silent) notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      std::string why = error != nullptr ? error->message : "the notification was not shown";
      if (error != nullptr) g_error_free(error);
      g_object_unref(n);
      return Err(why);
    }
    gint id = 0;
    // The id is the one the server assigned during the show call.
    g_object_get(n, "id", &id, nullptr);
    auto key = static_cast<std::uint32_t>(id);
    // If an entry already has this id, its reference is dropped and replaced, so each id maps to
    // one object holding one reference.
    if (auto old = shown_.find(key); old != shown_.end()) g_object_unref(old->second);
    shown_[key] = n;
    return key;
  }

  Status close(std::uint32_t id) override {
    std::lock_guard lock(m_);
    auto it = shown_.find(id);
    // An unknown or already closed id counts as success.
    if (it == shown_.end()) return {};
    NotifyNotification* n = it->second;
    // The entry leaves the map, and its reference is released, even when the close request fails.
    shown_.erase(it);
    GError* error = nullptr;
    gboolean closed = notify_notification_close(n, &error);
    g_object_unref(n);
    if (!closed) {
      std::string why = error != nullptr ? error->message : "the notification was not closed";
      if (error != nullptr) g_error_free(error);
      return Err(why);
    }
    return {};
  }

 private:
  bool init() {
    // notify_init is called only while the library is not yet initialised.
    if (!notify_is_initted()) notify_init(kAppName);
    return notify_is_initted() != FALSE;
  }

  std::mutex m_;  // guards shown_ and every libnotify call
  // Shown notifications by server id; each one holds the reference from notify_notification_new
  // until it is closed or this object is destroyed.
  std::map<std::uint32_t, NotifyNotification*> shown_;
};

}  // namespace

std::unique_ptr<Notifications> make_system_notifications() {
  return std::make_unique<LibnotifyNotifications>();
}

}  // namespace qxr::platform
