#!/usr/bin/env python3
"""Checks what Windows shows of quenwix.exe: a windowed program with version
0.1.0.0 and its five strings in a language-neutral Unicode table, the
application icon (group 32512: one 256x256 PNG, 32 bits per pixel) and a
manifest asking for Common Controls 6 and per-monitor scaling.

    check_exe.py FILE.exe [PAGE_FILE]

With PAGE_FILE (dist/index.html) it also checks that the program carries the
built page. Prints one line per failed expectation; exits 1 if any failed.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_resources  # noqa: E402

VERSION_STRINGS = {
    "CompanyName": "quenwix",
    "FileDescription": "Quenwix",
    "FileVersion": "0.1.0",
    "ProductName": "Quenwix",
    "ProductVersion": "0.1.0",
}
LANGUAGE_NEUTRAL_UNICODE = "000004b0"

# The libraries Windows 10 and 11 list under HKLM\SYSTEM\CurrentControlSet\
# Control\Session Manager\KnownDLLs (plus ntdll, always loaded): these always
# come from System32, whatever lies beside the program. Any other name in the
# import table is looked for in the program's folder first, where a planted
# copy would be loaded before main runs.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
    "gdi32full.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "kernelbase.dll", "msctf.dll",
    "msvcp_win.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll", "ucrtbase.dll",
    "user32.dll", "win32u.dll", "wldap32.dll", "wow64.dll", "wow64cpu.dll", "wow64win.dll", "ws2_32.dll",
}


def check(path, page=None):
    with open(path, "rb") as f:
        data = f.read()
    pe = pe_resources.Pe(data)
    found = list(pe.resources())
    failures = []

    def expect(condition, text):
        if not condition:
            failures.append(text)

    expect(pe.subsystem == 2, "subsystem is %d, not 2 (windowed)" % pe.subsystem)

    imported = [name.lower() for name in pe.imported_dlls() + pe.delay_imported_dlls()]
    expect("kernel32.dll" in imported, "the import table was not read (it names %s)" % imported)
    planted = sorted(set(imported) - KNOWN_DLLS)
    expect(not planted, "imports libraries that are not KnownDLLs, which a copy beside it would replace: %s"
           % ", ".join(planted))

    versions = [pe_resources.version_info(blob) for kind, _, _, blob in found if kind == pe_resources.RT_VERSION]
    expect(len(versions) == 1, "%d version resources, not 1" % len(versions))
    if versions:
        info = versions[0]
        expect(info.get("file_version") == "0.1.0.0", "file version %s" % info.get("file_version"))
        expect(info.get("product_version") == "0.1.0.0", "product version %s" % info.get("product_version"))
        expect(list(info["tables"]) == [LANGUAGE_NEUTRAL_UNICODE], "string tables %s" % list(info["tables"]))
        strings = info["tables"].get(LANGUAGE_NEUTRAL_UNICODE, {})
        expect(strings == VERSION_STRINGS, "version strings %s" % strings)

    icons = {name: blob for kind, name, _, blob in found if kind == pe_resources.RT_ICON}
    groups = {name: blob for kind, name, _, blob in found if kind == pe_resources.RT_GROUP_ICON}
    expect(32512 in groups, "no icon group 32512 (groups: %s)" % list(groups))
    if 32512 in groups:
        blob = groups[32512]
        count = int.from_bytes(blob[4:6], "little")
        expect(count == 1, "icon group 32512 holds %d icons, not 1" % count)
        if count >= 1:
            icon_id = int.from_bytes(blob[6 + 12:6 + 14], "little")
            size = pe_resources.png_size(icons.get(icon_id, b""))
            expect(size == {"width": 256, "height": 256, "bits_per_pixel": 32},
                   "icon %d is not a 256x256 32-bit PNG: %s" % (icon_id, size))

    manifests = [blob.decode("utf-8") for kind, _, _, blob in found if kind == pe_resources.RT_MANIFEST]
    expect(len(manifests) == 1, "%d manifests, not 1" % len(manifests))
    if manifests:
        text = manifests[0]
        controls = re.search(r'<assemblyIdentity[^>]*name="Microsoft\.Windows\.Common-Controls"[^>]*>', text)
        expect(controls is not None, "the manifest names no Common Controls dependency")
        if controls:
            expect('version="6.0.0.0"' in controls.group(0), "Common Controls is not version 6.0.0.0")
            expect('processorArchitecture="*"' in controls.group(0), "Common Controls is not for any processor")
        expect(re.search(r"<dpiAwareness[^>]*>\s*PerMonitorV2", text) is not None,
               "the manifest does not ask for per-monitor (v2) DPI awareness")

    if page:
        with open(page, "rb") as f:
            expect(f.read() in data, "the program does not carry %s" % page)
    return failures


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: check_exe.py FILE.exe [PAGE_FILE]")
    failures = check(*sys.argv[1:])
    for failure in failures:
        print("%s: %s" % (sys.argv[1], failure))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
