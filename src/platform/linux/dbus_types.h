// The GIO types that several threads meet first when they use D-Bus.
#pragma once

#include <gio/gio.h>

namespace qxr::platform {

// GLib registers a type on its first use, inside a once that other threads
// wait for, and adding an interface to a type waits for the lock that every
// class's first initialisation holds. So a thread initialising a D-Bus
// proxy's class (libsecret's service) that asks for the connection's type
// while another thread is registering it leaves both waiting for ever.
// Called before any thread that uses D-Bus starts, neither type is then
// registered while another thread runs.
inline void register_dbus_types() {
  g_type_ensure(G_TYPE_DBUS_CONNECTION);
  g_type_ensure(G_TYPE_DBUS_PROXY);
}

}  // namespace qxr::platform
