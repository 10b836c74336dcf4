// Desktop notifications: shown, closed, and whether a notification server
// answers at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace qxr::platform {

enum class NotificationUrgency { Low, Normal, Critical };

struct DesktopNotification {
  std::string title;
  std::string body;                        // may be empty
  std::string icon;                        // an icon name or file path; empty: none
  std::optional<std::int32_t> timeout_ms;  // none: the server's default
  NotificationUrgency urgency = NotificationUrgency::Normal;
  bool silent = false;  // asks the server to play no sound
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Whether a notification server answers. Never asks the user anything.
  virtual bool server_available() = 0;
  // Shows one notification; the server's id for it. The failure text is the
  // notification service's own.
  virtual Result<std::uint32_t> show(const DesktopNotification& notification) = 0;
  // Takes a notification shown by `show` off the screen; an id it no longer
  // knows is no error.
  virtual Status close(std::uint32_t id) = 0;
};

// The implementation in use (the system's unless replaced).
Notifications& notifications();
// Replaces it, for tests; null restores the system's.
void set_notifications(std::unique_ptr<Notifications> notifications);

// The system's implementation.
std::unique_ptr<Notifications> make_system_notifications();

}  // namespace qxr::platform
