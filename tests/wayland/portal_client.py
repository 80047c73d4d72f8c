"""Drives the portals over one D-Bus connection as the application will, and
prints one line per step, so that the mocked back end can be checked by hand
or from a shell script before the application itself speaks to it.

    portal_client.py remote-desktop [RESTORE_TOKEN]   keys "Hi" once, prints the new restore token
    portal_client.py shortcuts SECONDS               binds, prints each Activated/Deactivated
"""

import sys

from gi.repository import Gio, GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REQUEST = "org.freedesktop.portal.Request"
RESPONSE_TIMEOUT_MS = 10000

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
sender = bus.get_unique_name()[1:].replace(".", "_")
counter = 0


def request(interface, method, build_args):
    """Calls a portal method that answers through a Request object and waits
    for its Response; subscribing first, at the path the token predicts, so
    that a fast answer is not missed."""
    global counter
    counter += 1
    token = f"quenwix{counter}"
    path = f"{PATH}/request/{sender}/{token}"
    loop = GLib.MainLoop()
    answer = {}

    def on_response(_conn, _sender, _path, _iface, _signal, params):
        answer["code"], answer["results"] = params.unpack()
        loop.quit()

    sub = bus.signal_subscribe(PORTAL, REQUEST, "Response", path, None, Gio.DBusSignalFlags.NONE, on_response)
    bus.call_sync(PORTAL, PATH, interface, method, build_args(token), None, Gio.DBusCallFlags.NONE, -1, None)
    GLib.timeout_add(RESPONSE_TIMEOUT_MS, loop.quit)
    loop.run()
    bus.signal_unsubscribe(sub)
    if "code" not in answer:
        sys.exit(f"{method}: no response")
    print(f"{method}: response {answer['code']} {answer['results']}", flush=True)
    return answer["code"], answer["results"]


def remote_desktop(restore_token):
    iface = "org.freedesktop.portal.RemoteDesktop"
    code, results = request(iface, "CreateSession", lambda t: GLib.Variant(
        "(a{sv})", ({"handle_token": GLib.Variant("s", t), "session_handle_token": GLib.Variant("s", "rd")},)))
    if code != 0:
        return 1
    session = results["session_handle"]
    options = {"types": GLib.Variant("u", 1), "persist_mode": GLib.Variant("u", 2)}
    if restore_token:
        options["restore_token"] = GLib.Variant("s", restore_token)
    code, _ = request(iface, "SelectDevices", lambda t: GLib.Variant(
        "(oa{sv})", (session, {**options, "handle_token": GLib.Variant("s", t)})))
    if code != 0:
        return 1
    code, results = request(iface, "Start", lambda t: GLib.Variant(
        "(osa{sv})", (session, "", {"handle_token": GLib.Variant("s", t)})))
    if code != 0:
        return 1
    for keysym in (0x48, 0x69):  # "H", "i"
        for state in (1, 0):
            bus.call_sync(PORTAL, PATH, iface, "NotifyKeyboardKeysym",
                          GLib.Variant("(oa{sv}iu)", (session, {}, keysym, state)),
                          None, Gio.DBusCallFlags.NONE, -1, None)
    print(f"restore_token: {results.get('restore_token', '')}", flush=True)
    return 0


def shortcuts(seconds):
    iface = "org.freedesktop.portal.GlobalShortcuts"
    code, results = request(iface, "CreateSession", lambda t: GLib.Variant(
        "(a{sv})", ({"handle_token": GLib.Variant("s", t), "session_handle_token": GLib.Variant("s", "gs")},)))
    if code != 0:
        return 1
    session = results["session_handle"]
    print(f"session: {session}", flush=True)
    wanted = [("dictation", {"description": GLib.Variant("s", "Start or stop dictation"),
                             "preferred_trigger": GLib.Variant("s", "CTRL+SHIFT+space")})]
    code, _ = request(iface, "BindShortcuts", lambda t: GLib.Variant(
        "(oa(sa{sv})sa{sv})", (session, wanted, "", {"handle_token": GLib.Variant("s", t)})))
    if code != 0:
        return 1
    loop = GLib.MainLoop()
    closed = {}

    def on_signal(_conn, _sender, _path, _iface, signal, params):
        if signal in ("Activated", "Deactivated"):
            print(f"{signal}: {params.unpack()}", flush=True)

    def on_closed(*_):
        closed["yes"] = True
        print("session closed", flush=True)
        loop.quit()

    bus.signal_subscribe(PORTAL, iface, None, PATH, None, Gio.DBusSignalFlags.NONE, on_signal)
    bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Session", "Closed", session, None,
                         Gio.DBusSignalFlags.NONE, on_closed)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["remote-desktop"]:
        sys.exit(remote_desktop(sys.argv[2] if len(sys.argv) > 2 else ""))
    if sys.argv[1:2] == ["shortcuts"]:
        sys.exit(shortcuts(float(sys.argv[2])))
    sys.exit(__doc__)
