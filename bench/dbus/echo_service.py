#!/usr/bin/python3
"""A D-Bus echo service, the peer quorlin is compared with.

    echo_service.py ADDRESS PREFIX COUNT [echo]

Connects to the bus at ADDRESS, owns PREFIX0000 ... (COUNT names) and, with
"echo", the name quorlin.bench.Echo with the method Echo (is) -> (is) at
/quorlin/bench/Echo. Prints "ready" once every name is owned, then serves.
It uses GLib's D-Bus implementation through PyGObject, as Debian ships it.
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="quorlin.bench.Echo">
    <method name="Echo">
      <arg type="i" direction="in"/><arg type="s" direction="in"/>
      <arg type="i" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    address, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with_echo = len(sys.argv) > 4 and sys.argv[4] == "echo"
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    if with_echo:
        node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)

        def on_call(connection, sender, path, interface, method, parameters, invocation):
            invocation.return_value(parameters)

        bus.register_object("/quorlin/bench/Echo", node.interfaces[0], on_call, None, None)
    names = (["quorlin.bench.Echo"] if with_echo else []) + [
        "%s%04d" % (prefix, i) for i in range(count)]
    for name in names:
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", GLib.Variant("(su)", (name, 4)), None,
                      Gio.DBusCallFlags.NONE, -1, None)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
