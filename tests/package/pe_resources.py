#!/usr/bin/env python3
"""Reads what Windows shows of an executable: its subsystem, version
information, icon groups and manifest, from the PE file itself.

    pe_resources.py FILE.exe   prints the findings as JSON

Only what a check of the built program needs; no other dependency than Python.
"""
import json
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SUBSYSTEMS = {2: "windows", 3: "console"}


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic != 0x20B:
            raise ValueError("not a 64-bit (PE32+) executable")
        self.machine = machine
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        # Data directory 1 is the import table, 2 the resource table, 13 the
        # delay-load import table.
        self.import_rva = struct.unpack_from("<I", data, optional + 112 + 1 * 8)[0]
        self.resource_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
        self.delay_import_rva = struct.unpack_from("<I", data, optional + 112 + 13 * 8)[0]
        table = optional + optional_size
        self.sections = []
        for i in range(sections):
            name, vsize, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((rva, max(vsize, raw_size), raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("address %#x is in no section" % rva)

    def _name(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imported_dlls(self):
        """The libraries the loader loads before the program runs (the import table)."""
        names = []
        if not self.import_rva:
            return names
        at = self.offset(self.import_rva)
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or thunks):
                return names
            names.append(self._name(name))
            at += 20

    def delay_imported_dlls(self):
        """The libraries loaded on a first call (the delay-load import table)."""
        names = []
        if not self.delay_import_rva:
            return names
        at = self.offset(self.delay_import_rva)
        while True:
            name = struct.unpack_from("<I", self.data, at + 4)[0]
            if not name:
                return names
            names.append(self._name(name))
            at += 32

    def resources(self):
        """Yields (type, name, language, bytes) for every resource."""
        if not self.resource_rva:
            return
        base = self.offset(self.resource_rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
            for i in range(named + numbered):
                key, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
                if key & 0x80000000:
                    at = base + (key & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, at)[0]
                    key = self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                yield key, target

        for kind, types in entries(base):
            for name, names in entries(base + (types & 0x7FFFFFFF)):
                for language, leaf in entries(base + (names & 0x7FFFFFFF)):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    at = self.offset(rva)
                    yield kind, name, language, self.data[at:at + size]


def version_info(blob):
    """The fixed file version and the string tables of a VS_VERSIONINFO."""

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", blob, at)
        end = blob.index(b"\0\0", at + 6)
        while (end - (at + 6)) % 2:
            end = blob.index(b"\0\0", end + 1)
        key = blob[at + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        return length, value_length, kind, key, value_at

    def children(at, length, first):
        child = (first + 3) & ~3
        while child < at + length:
            child_length = struct.unpack_from("<H", blob, child)[0]
            if child_length == 0:
                break
            yield child
            child = (child + child_length + 3) & ~3

    length, value_length, _, key, value_at = node(0)
    if key != "VS_VERSION_INFO":
        raise ValueError("no VS_VERSION_INFO")
    info = {"tables": {}}
    if value_length >= 52:
        signature, _, ms, ls, pms, pls = struct.unpack_from("<IIIIII", blob, value_at)
        if signature != 0xFEEF04BD:
            raise ValueError("bad VS_FIXEDFILEINFO signature")
        dotted = lambda high, low: "%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
        info["file_version"] = dotted(ms, ls)
        info["product_version"] = dotted(pms, pls)
    for child in children(0, length, value_at + value_length):
        child_length, _, _, child_key, child_value = node(child)
        if child_key != "StringFileInfo":
            continue
        for table in children(child, child_length, child_value):
            table_length, _, _, table_key, table_value = node(table)
            strings = {}
            for entry in children(table, table_length, table_value):
                _, characters, _, name, text_at = node(entry)
                text = blob[text_at:text_at + 2 * characters].decode("utf-16-le")
                strings[name] = text.rstrip("\0")
            info["tables"][table_key] = strings
    return info


def png_size(image):
    if image[:8] != b"\x89PNG\r\n\x1a\n" or image[12:16] != b"IHDR":
        return None
    width, height, depth, colour = struct.unpack_from(">IIBB", image, 16)
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour, 0)
    return {"width": width, "height": height, "bits_per_pixel": depth * channels}


def main(path):
    with open(path, "rb") as f:
        pe = Pe(f.read())
    found = list(pe.resources())
    icons = {name: blob for kind, name, _, blob in found if kind == RT_ICON}
    report = {
        "subsystem": SUBSYSTEMS.get(pe.subsystem, str(pe.subsystem)),
        "icon_groups": {},
        "manifests": {},
        "version": None,
    }
    for kind, name, language, blob in found:
        if kind == RT_VERSION:
            report["version"] = version_info(blob)
        elif kind == RT_MANIFEST:
            report["manifests"][str(name)] = blob.decode("utf-8")
        elif kind == RT_GROUP_ICON:
            _, _, count = struct.unpack_from("<HHH", blob, 0)
            members = []
            for i in range(count):
                w, h, _, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", blob, 6 + 14 * i)
                image = icons.get(icon_id, b"")
                members.append({
                    "width": w or 256,
                    "height": h or 256,
                    "bit_count": bits,
                    "png": png_size(image),
                    "size": len(image),
                })
            report["icon_groups"][str(name)] = members
    json.dump(report, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: pe_resources.py FILE.exe")
    main(sys.argv[1])
