"""A desktop's portal back end for the tests, as a python-dbusmock template.

The real xdg-desktop-portal front end talks to it the way it talks to GNOME's
or KDE's back end, so a test drives the application through the same D-Bus
calls, request objects and restore tokens a user's desktop gives it, without
the desktop's dialogs. Start it with

    /usr/bin/python3 -m dbusmock --template tests/wayland/portal_backend.py \
        [-p '{"remote_desktop": "refuse", "global_shortcuts": "absent"}']

and steer it at run time through the mock interface (org.freedesktop.DBus.Mock):
  SetAnswer(interface_short_name, answer)  "grant" | "refuse" | "fail", or "slow-" and one
      of them: the user takes a few seconds over the dialog
  Activate(session_handle, shortcut_id, token) / Deactivate(session_handle, shortcut_id)
  CloseSession(session_handle)
and read what the application asked for with GetMethodCalls / GetCalls.
"""

import time

import dbus
import dbus.service

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = "org.freedesktop.impl.portal.desktop.quenwixtest"
MAIN_OBJ = "/org/freedesktop/portal/desktop"
MAIN_IFACE = "org.freedesktop.impl.portal.RemoteDesktop"
SHORTCUTS_IFACE = "org.freedesktop.impl.portal.GlobalShortcuts"
SESSION_IFACE = "org.freedesktop.impl.portal.Session"
REQUEST_IFACE = "org.freedesktop.impl.portal.Request"
SYSTEM_BUS = False

# The answers a portal gives in its Response: 0 granted, 1 the user refused
# (cancelled the dialog), 2 anything else went wrong.
ANSWERS = {"grant": 0, "refuse": 1, "fail": 2}
# How long a "slow-" answer keeps its dialog open.
SLOW_ANSWER_S = 3
KEYBOARD = 1
# What the back end keeps in the front end's permission store for a persistent
# session; the front end hands it back, keyed by the restore token it made.
RESTORE_VENDOR = "quenwix-test"


def load(mock, parameters):
    mock.answers = {
        "RemoteDesktop": parameters.get("remote_desktop", "grant"),
        "GlobalShortcuts": parameters.get("global_shortcuts", "grant"),
    }
    mock.sessions = {}
    mock.AddProperties(MAIN_IFACE, {
        "version": dbus.UInt32(2),
        "AvailableDeviceTypes": dbus.UInt32(KEYBOARD),
    })
    mock.AddProperties(SHORTCUTS_IFACE, {"version": dbus.UInt32(1)})
    # Methods of two interfaces share names (CreateSession), so they are added
    # per interface rather than as decorated module functions, which dbusmock
    # keys by name alone. Every call is logged, the keystrokes included.
    mock.AddMethods(MAIN_IFACE, [
        ("CreateSession", "oosa{sv}", "ua{sv}", _remote_desktop_create_session),
        ("SelectDevices", "oosa{sv}", "ua{sv}", _select_devices),
        ("Start", "oossa{sv}", "ua{sv}", _start),
        ("NotifyKeyboardKeysym", "oa{sv}iu", "", ""),
        ("NotifyKeyboardKeycode", "oa{sv}iu", "", ""),
    ])
    mock.AddMethods(SHORTCUTS_IFACE, [
        ("CreateSession", "oosa{sv}", "ua{sv}", _shortcuts_create_session),
        ("BindShortcuts", "ooa(sa{sv})sa{sv}", "ua{sv}", _bind_shortcuts),
        ("ListShortcuts", "oo", "ua{sv}", _list_shortcuts),
    ])


def _results(values=None):
    return dbus.Dictionary(values or {}, signature="sv")


def _answer(mock, interface):
    answer = mock.answers[interface]
    if answer.startswith("slow-"):
        time.sleep(SLOW_ANSWER_S)
        answer = answer[len("slow-"):]
    return dbus.UInt32(ANSWERS[answer])


def _add_session(mock, session_handle, app_id):
    mock.sessions[session_handle] = {"app_id": app_id, "shortcuts": dbus.Array([], signature="(sa{sv})")}

    # The front end calls Close when the application closes its session.
    def close(session):
        mock.sessions.pop(session_handle, None)
        mock.RemoveObject(session_handle)

    mock.AddObject(session_handle, SESSION_IFACE, {"version": dbus.UInt32(1)}, [])
    mockobject.objects[session_handle].AddMethod(SESSION_IFACE, "Close", "", "", close)


# --- RemoteDesktop ------------------------------------------------------------

def _create_answer(mock, interface):
    # Desktops ask the user later (Start, BindShortcuts); a session is refused
    # here only when the back end itself fails.
    return dbus.UInt32(2) if mock.answers[interface] == "fail" else dbus.UInt32(0)


def _remote_desktop_create_session(mock, handle, session_handle, app_id, options):
    answer = _create_answer(mock, "RemoteDesktop")
    if answer == 0:
        _add_session(mock, session_handle, app_id)
    return answer, _results({"session_id": dbus.String(str(session_handle))})


def _select_devices(mock, handle, session_handle, app_id, options):
    session = mock.sessions.get(session_handle)
    if session is None:
        return dbus.UInt32(2), _results()
    session["persist_mode"] = int(options.get("persist_mode", 0))
    # The front end passes back what Start stored when the application
    # presents a restore token it knows: the user is not asked again.
    session["restored"] = "restore_data" in options
    return dbus.UInt32(0), _results()


def _start(mock, handle, session_handle, app_id, parent_window, options):
    session = mock.sessions.get(session_handle)
    if session is None:
        return dbus.UInt32(2), _results()
    answer = dbus.UInt32(0) if session["restored"] else _answer(mock, "RemoteDesktop")
    if answer != 0:
        return answer, _results()
    results = {"devices": dbus.UInt32(KEYBOARD)}
    if session["persist_mode"]:
        results["persist_mode"] = dbus.UInt32(session["persist_mode"])
        results["restore_data"] = dbus.Struct(
            (RESTORE_VENDOR, dbus.UInt32(1), dbus.String("keyboard", variant_level=1)), signature="suv")
    return dbus.UInt32(0), _results(results)


# --- GlobalShortcuts ----------------------------------------------------------

def _shortcuts_create_session(mock, handle, session_handle, app_id, options):
    answer = _create_answer(mock, "GlobalShortcuts")
    if answer == 0:
        _add_session(mock, session_handle, app_id)
    return answer, _results({"session_handle": dbus.ObjectPath(session_handle)})


def _bind_shortcuts(mock, handle, session_handle, shortcuts, parent_window, options):
    session = mock.sessions.get(session_handle)
    if session is None:
        return dbus.UInt32(2), _results()
    answer = _answer(mock, "GlobalShortcuts")
    if answer != 0:
        return answer, _results()
    # The desktop shows the trigger it chose; here it keeps the one asked for.
    bound = dbus.Array([], signature="(sa{sv})")
    for shortcut_id, properties in shortcuts:
        trigger = properties.get("preferred_trigger", "")
        bound.append(dbus.Struct((shortcut_id, _results({
            "description": properties.get("description", ""),
            "trigger_description": dbus.String(trigger),
        })), signature="sa{sv}"))
    session["shortcuts"] = bound
    return dbus.UInt32(0), _results({"shortcuts": bound})


def _list_shortcuts(mock, handle, session_handle):
    session = mock.sessions.get(session_handle)
    if session is None:
        return dbus.UInt32(2), _results()
    return dbus.UInt32(0), _results({"shortcuts": session["shortcuts"]})


# --- steering from the test -----------------------------------------------------

@dbus.service.method(MOCK_IFACE, in_signature="ss", out_signature="")
def SetAnswer(self, interface, answer):
    """How the user answers the next dialogs of RemoteDesktop or GlobalShortcuts."""
    if interface not in self.answers or answer.removeprefix("slow-") not in ANSWERS:
        raise dbus.exceptions.DBusException(f"unknown {interface} or {answer}", name=MOCK_IFACE + ".Unknown")
    self.answers[interface] = answer


def _shortcut_signal(mock, name, session_handle, shortcut_id, options):
    timestamp = dbus.UInt64(int(time.monotonic() * 1000))
    mock.EmitSignal(SHORTCUTS_IFACE, name, "osta{sv}",
                    [dbus.ObjectPath(session_handle), shortcut_id, timestamp, _results(options)])


@dbus.service.method(MOCK_IFACE, in_signature="oss", out_signature="")
def Activate(self, session_handle, shortcut_id, token):
    """The user presses the bound keys; a non-empty token is handed over as the
    newer desktops do (activation_token)."""
    _shortcut_signal(self, "Activated", session_handle, shortcut_id,
                     {"activation_token": dbus.String(token)} if token else {})


@dbus.service.method(MOCK_IFACE, in_signature="os", out_signature="")
def Deactivate(self, session_handle, shortcut_id):
    """The user lets go of the bound keys."""
    _shortcut_signal(self, "Deactivated", session_handle, shortcut_id, {})


@dbus.service.method(MOCK_IFACE, in_signature="o", out_signature="")
def CloseSession(self, session_handle):
    """The desktop ends a session on its own (the user revoked it)."""
    self.sessions.pop(session_handle, None)
    mockobject.objects[session_handle].EmitSignal(SESSION_IFACE, "Closed", "", [])
    self.RemoveObject(session_handle)
