"""The portal front end itself (org.freedesktop.portal.Desktop), mocked, for
what Debian 12's xdg-desktop-portal 1.16 cannot carry: a RemoteDesktop session
that persists (restore tokens, from 1.17) and GlobalShortcuts' Deactivated
(which 1.16 does not pass on). Everything else is better tested through the
real front end with portal_backend.py.

    /usr/bin/python3 -m dbusmock --template tests/wayland/portal_frontend.py \
        [-p '{"interfaces": ["RemoteDesktop"]}']

Requests answer as the real front end does: the call returns the request path
/org/freedesktop/portal/desktop/request/SENDER/TOKEN, and the Response signal
follows on it. Steered through org.freedesktop.DBus.Mock:
  SetAnswer(interface_short_name, answer)  "grant" | "refuse" | "fail"
  Activate(session_handle, shortcut_id, token) / Deactivate(session_handle, shortcut_id)
  CloseSession(session_handle)
  RestoreTokens() -> the tokens still valid
"""

import time
import uuid

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = "org.freedesktop.portal.Desktop"
MAIN_OBJ = "/org/freedesktop/portal/desktop"
MAIN_IFACE = "org.freedesktop.portal.RemoteDesktop"
SHORTCUTS_IFACE = "org.freedesktop.portal.GlobalShortcuts"
REQUEST_IFACE = "org.freedesktop.portal.Request"
SESSION_IFACE = "org.freedesktop.portal.Session"
SYSTEM_BUS = False

ANSWERS = {"grant": 0, "refuse": 1, "fail": 2}
KEYBOARD = 1
PERSIST_UNTIL_REVOKED = 2


def load(mock, parameters):
    interfaces = parameters.get("interfaces", ["RemoteDesktop", "GlobalShortcuts"])
    mock.answers = {"RemoteDesktop": "grant", "GlobalShortcuts": "grant"}
    mock.sessions = {}
    mock.restore_tokens = set()
    if "RemoteDesktop" in interfaces:
        mock.AddProperties(MAIN_IFACE, {"version": dbus.UInt32(2), "AvailableDeviceTypes": dbus.UInt32(KEYBOARD)})
        _add(mock, MAIN_IFACE, "CreateSession", "a{sv}", "o", _rd_create_session)
        _add(mock, MAIN_IFACE, "SelectDevices", "oa{sv}", "o", _rd_select_devices)
        _add(mock, MAIN_IFACE, "Start", "osa{sv}", "o", _rd_start)
        _add(mock, MAIN_IFACE, "NotifyKeyboardKeysym", "oa{sv}iu", "", _rd_keysym)
        _add(mock, MAIN_IFACE, "NotifyKeyboardKeycode", "oa{sv}iu", "", _rd_keysym)
    if "GlobalShortcuts" in interfaces:
        mock.AddProperties(SHORTCUTS_IFACE, {"version": dbus.UInt32(1)})
        _add(mock, SHORTCUTS_IFACE, "CreateSession", "a{sv}", "o", _gs_create_session)
        _add(mock, SHORTCUTS_IFACE, "BindShortcuts", "oa(sa{sv})sa{sv}", "o", _gs_bind_shortcuts)
        _add(mock, SHORTCUTS_IFACE, "ListShortcuts", "oa{sv}", "o", _gs_list_shortcuts)


def _add(mock, interface, name, in_sig, out_sig, implementation):
    """A method that also learns its caller: request and session paths are
    made of the caller's unique name."""
    def method(self, *args, sender=None):
        return implementation(self, sender, *args)

    method.__name__ = name
    # The decorator counts named parameters against the signature; this one
    # takes them all as *args, so signature and sender are set after it.
    method = dbus.service.method(interface, out_signature=out_sig)(method)
    method._dbus_in_signature = in_sig
    method._dbus_sender_keyword = "sender"
    method = mockobject.loggedmethod(mock, method)
    mock.methods.setdefault(interface, {})[name] = (in_sig, out_sig, "", method)


def _escaped(sender):
    return sender[1:].replace(".", "_")


def _respond(mock, sender, options, code, results):
    """Returns the request path and sends its Response once the call is answered."""
    path = f"{MAIN_OBJ}/request/{_escaped(sender)}/{options.get('handle_token', 'quenwix' + uuid.uuid4().hex[:8])}"
    results = dbus.Dictionary(results, signature="sv")

    def send():
        mock.EmitSignalDetailed(REQUEST_IFACE, "Response", "ua{sv}", [dbus.UInt32(code), results],
                                {"path": dbus.ObjectPath(path), "destination": sender})
        return False

    GLib.idle_add(send)
    return dbus.ObjectPath(path)


def _answer(mock, interface):
    return ANSWERS[mock.answers[interface]]


def _new_session(mock, sender, options, kind):
    path = f"{MAIN_OBJ}/session/{_escaped(sender)}/{options.get('session_handle_token', uuid.uuid4().hex[:8])}"
    mock.sessions[path] = {"kind": kind, "owner": sender, "started": False, "shortcuts": []}
    mock.AddObject(path, SESSION_IFACE, {"version": dbus.UInt32(1)}, [])

    def close(session_object):
        mock.sessions.pop(path, None)
        mock.RemoveObject(path)

    mockobject.objects[path].AddMethod(SESSION_IFACE, "Close", "", "", close)
    return path


def _session(mock, sender, path, kind):
    session = mock.sessions.get(str(path))
    if session is None or session["kind"] != kind or session["owner"] != sender:
        raise dbus.exceptions.DBusException("Invalid session", name="org.freedesktop.portal.Error.InvalidArgument")
    return session


# --- RemoteDesktop ------------------------------------------------------------

def _rd_create_session(mock, sender, options):
    if mock.answers["RemoteDesktop"] == "fail":
        return _respond(mock, sender, options, 2, {})
    path = _new_session(mock, sender, options, "RemoteDesktop")
    return _respond(mock, sender, options, 0, {"session_handle": dbus.String(path)})


def _rd_select_devices(mock, sender, session_handle, options):
    session = _session(mock, sender, session_handle, "RemoteDesktop")
    session["persist_mode"] = int(options.get("persist_mode", 0))
    # A token is good for one session: the next Start hands out a new one.
    token = str(options.get("restore_token", ""))
    session["restored"] = token in mock.restore_tokens
    mock.restore_tokens.discard(token)
    return _respond(mock, sender, options, 0, {})


def _rd_start(mock, sender, session_handle, parent_window, options):
    session = _session(mock, sender, session_handle, "RemoteDesktop")
    code = 0 if session["restored"] else _answer(mock, "RemoteDesktop")
    if code != 0:
        return _respond(mock, sender, options, code, {})
    session["started"] = True
    results = {"devices": dbus.UInt32(KEYBOARD)}
    if session["persist_mode"]:
        token = str(uuid.uuid4())
        mock.restore_tokens.add(token)
        results["restore_token"] = dbus.String(token)
        results["persist_mode"] = dbus.UInt32(session["persist_mode"])
    return _respond(mock, sender, options, 0, results)


def _rd_keysym(mock, sender, session_handle, options, key, state):
    if not _session(mock, sender, session_handle, "RemoteDesktop")["started"]:
        raise dbus.exceptions.DBusException("Session is not started", name="org.freedesktop.portal.Error.Failed")


# --- GlobalShortcuts ----------------------------------------------------------

def _gs_create_session(mock, sender, options):
    if mock.answers["GlobalShortcuts"] == "fail":
        return _respond(mock, sender, options, 2, {})
    path = _new_session(mock, sender, options, "GlobalShortcuts")
    return _respond(mock, sender, options, 0, {"session_handle": dbus.String(path)})


def _gs_bind_shortcuts(mock, sender, session_handle, shortcuts, parent_window, options):
    session = _session(mock, sender, session_handle, "GlobalShortcuts")
    code = _answer(mock, "GlobalShortcuts")
    if code != 0:
        return _respond(mock, sender, options, code, {})
    bound = dbus.Array([], signature="(sa{sv})")
    for shortcut_id, properties in shortcuts:
        bound.append(dbus.Struct((shortcut_id, dbus.Dictionary({
            "description": properties.get("description", ""),
            "trigger_description": dbus.String(properties.get("preferred_trigger", "")),
        }, signature="sv")), signature="sa{sv}"))
    session["shortcuts"] = bound
    return _respond(mock, sender, options, 0, {"shortcuts": bound})


def _gs_list_shortcuts(mock, sender, session_handle, options):
    session = _session(mock, sender, session_handle, "GlobalShortcuts")
    return _respond(mock, sender, options, 0, {"shortcuts": session["shortcuts"]})


# --- steering from the test -----------------------------------------------------

@dbus.service.method(MOCK_IFACE, in_signature="ss", out_signature="")
def SetAnswer(self, interface, answer):
    """How the user answers the next dialogs of RemoteDesktop or GlobalShortcuts."""
    if interface not in self.answers or answer not in ANSWERS:
        raise dbus.exceptions.DBusException(f"unknown {interface} or {answer}", name=MOCK_IFACE + ".Unknown")
    self.answers[interface] = answer


def _shortcut_signal(mock, name, session_handle, shortcut_id, options):
    session = mock.sessions[str(session_handle)]
    mock.EmitSignalDetailed(SHORTCUTS_IFACE, name, "osta{sv}",
                            [dbus.ObjectPath(session_handle), shortcut_id,
                             dbus.UInt64(int(time.monotonic() * 1000)), dbus.Dictionary(options, signature="sv")],
                            {"destination": session["owner"]})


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
    self.sessions.pop(str(session_handle), None)
    mockobject.objects[session_handle].EmitSignal(SESSION_IFACE, "Closed", "a{sv}", [dbus.Dictionary({}, signature="sv")])
    self.RemoveObject(session_handle)


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="as")
def RestoreTokens(self):
    """The restore tokens handed out and not used yet."""
    return sorted(self.restore_tokens)
