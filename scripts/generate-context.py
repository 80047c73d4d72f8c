#!/usr/bin/env python3
"""Resolves the configuration directory into C++ at build time.

Reads the configuration record (quenwix.conf.json), the permission catalogue
(permissions/*.json) and the granted capabilities (capabilities/*.json), resolves
every capability into the sorted list of commands it allows, and writes a C++
source that defines `shell::Context quenwix::generate_context()`.

With --embed-page the built page (the record's front-end folder, relative to
the configuration directory) goes into the program as well, and the window
loads it from the shell's own scheme instead of the development server.

Any mistake in the data fails the build with a message naming the file: an
unknown or misspelt key, a permission nobody defines, a capability whose
resolved size differs from the count it states. Nothing is read at run time.
"""

import argparse
import difflib
import json
import os
import re
import sys
import tempfile
from pathlib import Path


class DataError(Exception):
    pass


IDENTITY_KEYS = ["product_name", "version", "identifier", "package_name", "authors", "description"]

# Every field of shell::WindowConfig, with its C++ type; the record must state each one.
WINDOW_KEYS = {
    "label": str, "title": str, "page": str,
    "width": int, "height": int, "min_width": int, "min_height": int,
    "resizable": bool, "maximizable": bool, "minimizable": bool, "closable": bool,
    "decorations": bool, "shadow": bool, "visible": bool, "focus": bool, "focusable": bool,
    "drag_drop": bool, "fullscreen": bool, "maximized": bool, "transparent": bool,
    "always_on_top": bool, "always_on_bottom": bool, "visible_on_all_workspaces": bool,
    "skip_taskbar": bool, "content_protected": bool,
}

RECORD_KEYS = ["identity", "windows", "content_security_policy", "dev_url", "frontend_dist", "icons"]
CAPABILITY_KEYS = ["identifier", "description", "windows", "permissions", "allowed_command_count"]
CATALOGUE_KEYS = ["namespace", "description", "commands", "permissions", "sets"]

NAMESPACE_RE = re.compile(r"^[a-z][a-z0-9-]*(:[a-z][a-z0-9-]*)?$")
COMMAND_RE = re.compile(r"^[a-z][a-z0-9_]*$")
PERMISSION_RE = re.compile(r"^[a-z][a-z0-9-]*$")
DIRECTIVE_RE = re.compile(r"^[a-z][a-z-]*$")
LABEL_RE = re.compile(r"^[A-Za-z0-9_-]+$")
SEMVER_RE = re.compile(r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$")
DEV_URL_RE = re.compile(r"^https?://[^/?#\s]+/[^\s]*$")


# --- reading ----------------------------------------------------------------

def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f, object_pairs_hook=reject_duplicate_keys)
    except OSError as e:
        raise DataError(f"{path}: cannot read: {e.strerror}")
    except json.JSONDecodeError as e:
        raise DataError(f"{path}:{e.lineno}:{e.colno}: {e.msg}")
    except ValueError as e:
        raise DataError(f"{path}: {e}")


def reject_duplicate_keys(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError(f'the key "{key}" appears twice')
        seen[key] = value
    return seen


def expect_keys(where, obj, keys):
    if not isinstance(obj, dict):
        raise DataError(f"{where}: expected an object")
    unknown = [k for k in obj if k not in keys]
    if unknown:
        raise DataError(f'{where}: unknown key "{unknown[0]}"{suggest(unknown[0], keys)}')
    missing = [k for k in keys if k not in obj]
    if missing:
        raise DataError(f'{where}: missing key "{missing[0]}"')


def expect_type(where, value, kind):
    # bool is an int in Python; a width of `true` must not pass as 1.
    ok = isinstance(value, kind) and not (kind is int and isinstance(value, bool))
    if not ok:
        raise DataError(f"{where}: expected {kind.__name__}, found {json.dumps(value)}")
    return value


def expect_string_list(where, value):
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise DataError(f"{where}: expected a list of strings")
    return value


def suggest(word, choices):
    close = difflib.get_close_matches(word, list(choices), n=1)
    return f' (did you mean "{close[0]}"?)' if close else ""


def read_record(path, dev_url_override):
    record = load_json(path)
    expect_keys(path, record, RECORD_KEYS)

    identity = record["identity"]
    expect_keys(f"{path}: identity", identity, IDENTITY_KEYS)
    for key in IDENTITY_KEYS:
        expect_type(f"{path}: identity.{key}", identity[key], str)
    if not SEMVER_RE.match(identity["version"]):
        raise DataError(f'{path}: identity.version "{identity["version"]}" is not a semantic version')

    windows = record["windows"]
    if not isinstance(windows, list) or not windows:
        raise DataError(f"{path}: windows: expected a non-empty list")
    labels = set()
    for i, window in enumerate(windows):
        where = f"{path}: windows[{i}]"
        expect_keys(where, window, list(WINDOW_KEYS))
        for key, kind in WINDOW_KEYS.items():
            expect_type(f"{where}.{key}", window[key], kind)
        if not LABEL_RE.match(window["label"]):
            raise DataError(f'{where}.label "{window["label"]}": use letters, digits, "-" and "_"')
        if window["label"] in labels:
            raise DataError(f'{where}.label "{window["label"]}" is used by another window')
        labels.add(window["label"])
        for key in ("width", "height", "min_width", "min_height"):
            if window[key] < 0:
                raise DataError(f"{where}.{key}: must not be negative")
        if window["width"] < window["min_width"] or window["height"] < window["min_height"]:
            raise DataError(f"{where}: the window opens smaller than its minimum size")

    csp = record["content_security_policy"]
    if not isinstance(csp, list):
        raise DataError(f"{path}: content_security_policy: expected a list")
    names = set()
    for i, directive in enumerate(csp):
        where = f"{path}: content_security_policy[{i}]"
        expect_keys(where, directive, ["name", "sources"])
        name = expect_type(f"{where}.name", directive["name"], str)
        sources = expect_type(f"{where}.sources", directive["sources"], str)
        if not DIRECTIVE_RE.match(name):
            raise DataError(f'{where}.name "{name}" is not a directive name')
        if name in names:
            raise DataError(f'{where}: "{name}" is given twice')
        names.add(name)
        # A ";" or "," would end the directive or the policy early and smuggle in another.
        if any(c in sources for c in ";,\r\n"):
            raise DataError(f'{where}.sources must not contain ";", "," or a line break')

    dev_url = dev_url_override or expect_type(f"{path}: dev_url", record["dev_url"], str)
    if not DEV_URL_RE.match(dev_url):
        raise DataError(f'development URL "{dev_url}" must be an http:// or https:// address with a path')

    expect_type(f"{path}: frontend_dist", record["frontend_dist"], str)
    expect_string_list(f"{path}: icons", record["icons"])
    config_dir = os.path.dirname(path)
    for icon in record["icons"]:
        if not os.path.isfile(os.path.join(config_dir, icon)):
            raise DataError(f'{path}: icons: "{icon}" does not exist')

    record["dev_url"] = dev_url
    return record


# --- the permission catalogue -----------------------------------------------

class Catalogue:
    """Every namespace's commands, permissions and sets, addressed as "ns:name"."""

    def __init__(self):
        self.commands = {}  # namespace -> set of command names
        self.entries = {}   # "ns:name" -> ("permission", allow, deny) or ("set", [qualified names])
        self.origin = {}    # namespace -> file

    def add_file(self, path):
        data = load_json(path)
        expect_keys(path, data, CATALOGUE_KEYS)
        ns = expect_type(f"{path}: namespace", data["namespace"], str)
        if not NAMESPACE_RE.match(ns):
            raise DataError(f'{path}: "{ns}" is not a namespace name')
        if ns in self.origin:
            raise DataError(f'{path}: namespace "{ns}" is already defined in {self.origin[ns]}')
        self.origin[ns] = path
        expect_type(f"{path}: description", data["description"], str)

        commands = expect_string_list(f"{path}: commands", data["commands"])
        for command in commands:
            if not COMMAND_RE.match(command):
                raise DataError(f'{path}: command "{command}" is not a snake_case name')
        if len(set(commands)) != len(commands):
            raise DataError(f"{path}: a command is listed twice")
        self.commands[ns] = set(commands)

        local = {}
        if not isinstance(data["permissions"], list):
            raise DataError(f"{path}: permissions: expected a list")
        for i, perm in enumerate(data["permissions"]):
            where = f"{path}: permissions[{i}]"
            if not isinstance(perm, dict) or "name" not in perm:
                raise DataError(f"{where}: expected an object with a name")
            expect_keys(where, perm, ["name"] + [k for k in ("allow", "deny") if k in perm])
            name = expect_type(f"{where}.name", perm["name"], str)
            allow = expect_string_list(f"{where}.allow", perm.get("allow", []))
            deny = expect_string_list(f"{where}.deny", perm.get("deny", []))
            for command in allow + deny:
                if command not in self.commands[ns]:
                    raise DataError(f'{where}: "{command}" is not a command of {ns}{suggest(command, commands)}')
            self.define(path, ns, name, ("permission", set(allow), set(deny)), local)

        if not isinstance(data["sets"], list):
            raise DataError(f"{path}: sets: expected a list")
        for i, entry in enumerate(data["sets"]):
            where = f"{path}: sets[{i}]"
            expect_keys(where, entry, ["name", "permissions"])
            name = expect_type(f"{where}.name", entry["name"], str)
            members = expect_string_list(f"{where}.permissions", entry["permissions"])
            # A bare name is one of this namespace's own; a qualified one may be anyone's.
            qualified = [m if ":" in m else f"{ns}:{m}" for m in members]
            self.define(path, ns, name, ("set", qualified), local)

        if f"{ns}:default" not in self.entries:
            raise DataError(f'{path}: the namespace has no "default" set')
        # Each command can be allowed or denied on its own, under its hyphenated name.
        for command in commands:
            hyphenated = command.replace("_", "-")
            for kind in ("allow", "deny"):
                want = ("permission", {command}, set()) if kind == "allow" else ("permission", set(), {command})
                if local.get(f"{kind}-{hyphenated}") != want:
                    raise DataError(f'{path}: "{kind}-{hyphenated}" must exist and {kind} exactly "{command}"')

    def define(self, path, ns, name, entry, local):
        if not PERMISSION_RE.match(name):
            raise DataError(f'{path}: "{name}" is not a permission name')
        if name in local:
            raise DataError(f'{path}: "{name}" is defined twice')
        local[name] = entry
        self.entries[f"{ns}:{name}"] = entry

    def resolve(self, reference, trail=()):
        """The commands a permission or set allows and denies, as "plugin:<ns>|<cmd>"."""
        if reference in trail:
            raise DataError("sets include each other: " + " -> ".join(trail + (reference,)))
        entry = self.entries.get(reference)
        if entry is None:
            raise DataError(f'unknown permission "{reference}"{suggest(reference, self.entries)}')
        if entry[0] == "set":
            allow, deny = set(), set()
            for member in entry[1]:
                member_allow, member_deny = self.resolve(member, trail + (reference,))
                allow |= member_allow
                deny |= member_deny
            return allow, deny
        ns = reference.rsplit(":", 1)[0]
        return {command_name(ns, c) for c in entry[1]}, {command_name(ns, c) for c in entry[2]}


def command_name(ns, command):
    # The shell's parts drop the "core:" prefix: core:window's "title" is "plugin:window|title".
    short = ns.split(":", 1)[1] if ns.startswith("core:") else ns
    return f"plugin:{short}|{command}"


def read_capability(path, catalogue, window_labels):
    data = load_json(path)
    expect_keys(path, data, CAPABILITY_KEYS)
    identifier = expect_type(f"{path}: identifier", data["identifier"], str)
    expect_type(f"{path}: description", data["description"], str)
    patterns = expect_string_list(f"{path}: windows", data["windows"])
    permissions = expect_string_list(f"{path}: permissions", data["permissions"])
    count = expect_type(f"{path}: allowed_command_count", data["allowed_command_count"], int)
    if not identifier:
        raise DataError(f"{path}: identifier must not be empty")
    for pattern in patterns:
        if not any(glob_matches(pattern, label) for label in window_labels):
            raise DataError(f'{path}: the window pattern "{pattern}" matches none of the configured windows')

    allow, deny = set(), set()
    for reference in permissions:
        if reference.count(":") == 0:
            raise DataError(f'{path}: "{reference}" names no namespace (write "namespace:permission")')
        try:
            ref_allow, ref_deny = catalogue.resolve(reference)
        except DataError as e:
            raise DataError(f"{path}: {e}")
        allow |= ref_allow
        deny |= ref_deny
    commands = sorted(allow - deny)
    if len(commands) != count:
        raise DataError(f"{path}: the permissions resolve to {len(commands)} commands, "
                        f"but allowed_command_count says {count}")
    return {"identifier": identifier, "windows": patterns, "commands": commands}


def glob_matches(pattern, label):
    """The shell's label match: "*" any run, "?" one character, nothing else special."""
    regex = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern)
    return re.fullmatch(regex, label, re.DOTALL) is not None


# --- writing ----------------------------------------------------------------

def cpp_string(text):
    out = []
    for byte in text.encode("utf-8"):
        c = chr(byte)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= byte < 0x7F and c != "?":  # "?" could start a trigraph
            out.append(c)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def cpp_bool(value):
    return "true" if value else "false"


def cpp_string_list(items, indent):
    if not items:
        return "{}"
    pad = " " * indent
    return "{\n" + "".join(f"{pad}    {cpp_string(s)},\n" for s in items) + pad + "}"


MIME_TYPES = {
    ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
    ".json": "application/json", ".svg": "image/svg+xml", ".png": "image/png", ".ico": "image/x-icon",
    ".webp": "image/webp", ".woff2": "font/woff2", ".wasm": "application/wasm",
    ".txt": "text/plain; charset=utf-8", ".map": "application/json",
}


def read_page(dist):
    """Every file of the built page as (path under the folder, MIME type, bytes), sorted by path."""
    if not (dist / "index.html").is_file():
        raise DataError(f"{dist}: no index.html; build the page first (npm --prefix web run build)")
    files = []
    for path in sorted(p for p in dist.rglob("*") if p.is_file()):
        relative = path.relative_to(dist).as_posix()
        mime = MIME_TYPES.get(path.suffix.lower())
        if mime is None:
            raise DataError(f"{path}: no MIME type is known for {path.suffix or 'a file without an extension'}")
        files.append((relative, mime, path.read_bytes()))
    return files


def cpp_bytes(data):
    """A string literal holding `data` exactly, split over lines. Octal escapes
    are always three digits, so a digit after one is never taken into it."""
    lines, line = [], []
    for i, byte in enumerate(data):
        char = chr(byte)
        if 0x20 <= byte < 0x7F and char not in '"\\':
            line.append(char)
        else:
            line.append(f"\\{byte:03o}")
        if (i + 1) % 96 == 0:
            lines.append('"' + "".join(line) + '"')
            line = []
    if line or not lines:
        lines.append('"' + "".join(line) + '"')
    return "\n        ".join(lines)


def render_assets(page):
    if page is None:
        return ["", "    // The page comes from the development server; no page files are built in."]
    lines = ["", "    // The built page, served from the shell's own scheme."]
    for index, (path, mime, data) in enumerate(page):
        lines.append(f"    static constexpr char page_file_{index}[] =")
        lines.append(f"        {cpp_bytes(data)};")
        lines.append(f"    context.assets.push_back({{{cpp_string(path)}, {cpp_string(mime)}, "
                     f"std::string_view(page_file_{index}, {len(data)})}});")
    return lines


def render(record, capabilities, inputs, page=None):
    identity = record["identity"]
    lines = [
        "// Generated by scripts/generate-context.py from the configuration directory; do not edit.",
        "// Inputs: " + ", ".join(inputs),
        '#include "app/src/context.h"',
        "",
        "#include <string_view>",
        "#include <utility>",
        "",
        "namespace quenwix {",
        "",
        "shell::Context generate_context() {",
        "    shell::Context context;",
        "    shell::Config& config = context.config;",
        "",
    ]
    for key in IDENTITY_KEYS:
        lines.append(f"    config.identity.{key} = {cpp_string(identity[key])};")
    lines.append("")
    for window in record["windows"]:
        lines.append("    {")
        lines.append("        shell::WindowConfig window;")
        for key, kind in WINDOW_KEYS.items():
            value = window[key]
            text = cpp_string(value) if kind is str else cpp_bool(value) if kind is bool else str(value)
            lines.append(f"        window.{key} = {text};")
        lines.append("        config.windows.push_back(std::move(window));")
        lines.append("    }")
    lines.append("")
    for directive in record["content_security_policy"]:
        lines.append(f"    config.csp.push_back({{{cpp_string(directive['name'])}, "
                     f"{cpp_string(directive['sources'])}}});")
    lines.append("")
    lines.append(f"    config.dev_url = {cpp_string(record['dev_url'])};")
    lines.append(f"    config.frontend_dist = {cpp_string(record['frontend_dist'])};")
    lines.append(f"    config.icons = {cpp_string_list(record['icons'], 4)};")
    lines.append("")
    for capability in capabilities:
        lines.append("    config.capabilities.push_back(shell::Capability{")
        lines.append(f"        {cpp_string(capability['identifier'])},")
        lines.append(f"        {cpp_string_list(capability['windows'], 8)},")
        lines.append(f"        {cpp_string_list(capability['commands'], 8)},")
        lines.append("    });")
    lines += render_assets(page)
    lines += [
        "    return context;",
        "}",
        "",
        "}  // namespace quenwix",
        "",
    ]
    return "\n".join(lines)


def write_atomically(path, text):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".context-", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def generate(config_dir, dev_url, out, embed_page=False, page_dir=None):
    config_dir = Path(config_dir)
    record_path = config_dir / "quenwix.conf.json"
    catalogue_paths = sorted((config_dir / "permissions").glob("*.json"))
    capability_paths = sorted((config_dir / "capabilities").glob("*.json"))
    if not capability_paths:
        raise DataError(f"{config_dir / 'capabilities'}: no capability; the page could call none of the shell")

    record = read_record(str(record_path), dev_url)
    catalogue = Catalogue()
    for path in catalogue_paths:
        catalogue.add_file(str(path))
    labels = [w["label"] for w in record["windows"]]
    capabilities = [read_capability(str(p), catalogue, labels) for p in capability_paths]

    identifiers = [c["identifier"] for c in capabilities]
    if len(set(identifiers)) != len(identifiers):
        raise DataError(f"{config_dir / 'capabilities'}: two capabilities share an identifier")

    inputs = [str(p.relative_to(config_dir)) for p in [record_path] + capability_paths]
    inputs.append("permissions/*.json")
    page = None
    if page_dir:
        page = read_page(Path(page_dir).resolve())
        inputs.append(f"{page_dir}/**")
    elif embed_page:
        dist = (config_dir / record["frontend_dist"]).resolve()
        page = read_page(dist)
        inputs.append(f"{record['frontend_dist']}/**")
    write_atomically(out, render(record, capabilities, inputs, page))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config-dir", required=True, help="directory holding quenwix.conf.json")
    parser.add_argument("--dev-url", default="", help="development server address; overrides the record's")
    parser.add_argument("--out", required=True, help="C++ file to write")
    parser.add_argument("--embed-page", action="store_true", help="build the page's files into the program")
    parser.add_argument("--page-dir", help="with --embed-page: take the page from here, not the front-end folder")
    args = parser.parse_args()
    try:
        generate(args.config_dir, args.dev_url, args.out, args.embed_page, args.page_dir)
    except DataError as e:
        print(f"generate-context: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
