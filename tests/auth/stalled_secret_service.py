#!/usr/bin/python3
"""A Secret Service that never gets anything done, for tests.

Owns org.freedesktop.secrets on the bus of DBUS_SESSION_BUS_ADDRESS and
prints "ready" once it does.

  silent  answers no call at all.
  prompt  answers like an empty, locked keyring until a write needs the
          user: it hands out an unlock prompt that never completes, and a
          dismissed prompt never completes either (as when nobody answers
          the desktop's dialog).
"""
import os
import sys

import dbus
import dbus.bus
import dbus.exceptions
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPS = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
LOGIN = ROOT + "/collection/login"


class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.prompts = []

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == SERVICE:
            return {"Collections": dbus.Array([dbus.ObjectPath(LOGIN)], signature="o")}
        return {}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException(
                "only plain sessions", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(ROOT + "/session/s1")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, _attributes):
        return dbus.Array([], signature="o"), dbus.Array([], signature="o")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        return dbus.ObjectPath(LOGIN)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, _objects):
        return dbus.Array([], signature="o"), self.new_prompt()

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="a{o(oayays)}")
    def GetSecrets(self, _items):
        return dbus.Dictionary({}, signature="o(oayays)")

    def new_prompt(self):
        prompt = Prompt(self.bus, "%s/prompt/p%d" % (ROOT, len(self.prompts)))
        self.prompts.append(prompt)
        return dbus.ObjectPath(prompt.path)


class Collection(dbus.service.Object):
    def __init__(self, bus, service, path):
        super().__init__(bus, path)
        self.service = service

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        return {
            "Items": dbus.Array([], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(True),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, _properties, _secret, _replace):
        return dbus.ObjectPath("/"), self.service.new_prompt()

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, _attributes):
        return dbus.Array([], signature="o")


class Prompt(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, _window_id):
        pass  # the dialog is "shown"; nobody answers it

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        pass  # and it never says that it went away


def swallow(_connection, message):
    if isinstance(message, dbus.lowlevel.MethodCallMessage):
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "silent"
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    if mode == "silent":
        bus.add_message_filter(swallow)
    else:
        service = Service(bus)
        # The login keyring, also under the alias path that clients use.
        keep = [Collection(bus, service, p) for p in (LOGIN, ROOT + "/aliases/default")]  # noqa: F841
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)  # noqa: F841
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
