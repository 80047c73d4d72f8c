#!/usr/bin/env python3
"""Checks that every program and library in a folder (an unpacked Windows
package) loads only what a stock Windows 10 has or what the package ships in
the same folder, so that nothing is missing on a machine that never had a
compiler's runtime installed.

    check_imports.py FOLDER

Prints one line per library that would not be found; exits 1 if any.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_resources  # noqa: E402
from check_exe import KNOWN_DLLS  # noqa: E402

# Libraries of every Windows 10 and 11 installation beyond the KnownDLLs.
SYSTEM_DLLS = KNOWN_DLLS | {
    "bcrypt.dll", "crypt32.dll", "dbghelp.dll", "dwmapi.dll", "powrprof.dll", "secur32.dll", "userenv.dll",
    "uxtheme.dll", "version.dll", "winhttp.dll", "winmm.dll",
}


def is_system(name):
    return name in SYSTEM_DLLS or name.startswith(("api-ms-win-", "ext-ms-win-"))


def missing_imports(folder):
    problems = []
    for directory, _, files in os.walk(folder):
        beside = {name.lower() for name in files}
        for name in sorted(files):
            if not name.lower().endswith((".exe", ".dll")):
                continue
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                pe = pe_resources.Pe(f.read())
            for imported in pe.imported_dlls() + pe.delay_imported_dlls():
                if not is_system(imported.lower()) and imported.lower() not in beside:
                    problems.append("%s imports %s, which is neither a system library nor beside it"
                                    % (os.path.relpath(path, folder), imported))
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_imports.py FOLDER")
    problems = missing_imports(sys.argv[1])
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
