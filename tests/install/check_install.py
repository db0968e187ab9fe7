#!/usr/bin/env python3
"""Checks an installed tree (a `cmake --install` prefix, or the /usr of an unpacked .deb):
every file in its place, the program's run path finding the library next to it, the library
path still taking precedence, and the launcher's names matching the installed files.

    check_install.py <prefix> <libdir relative to it> <app id> <folder of the stand-in>
"""
import os
import pathlib
import re
import struct
import subprocess
import sys

prefix, libdir, app_id, standin_dir = sys.argv[1:5]
prefix = pathlib.Path(prefix).resolve()
failures = []
SIX = {"InitEmulator", "GetEmulVersion", "GetTerminalData", "TerminalKeyPress", "SetPinState",
       "DataSendToPort"}


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: {got!r}, expected {expected!r}")


def output(*args, env=None):
    return subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout


program = prefix / "bin" / "emulator"
# The program without a window, built and installed beside it, loads the library the same way.
programs = [program, prefix / "bin" / "emulator-run"]
library = prefix / libdir / "libemul.so"
share = prefix / "share"
icons = {share / f"icons/hicolor/{n}x{n}/apps/{app_id}.png": n for n in (48, 128, 256)}
files = [*programs, library, share / f"applications/{app_id}.desktop",
         share / f"metainfo/{app_id}.metainfo.xml",
         share / f"icons/hicolor/scalable/apps/{app_id}.svg", *icons]
missing = [str(f.relative_to(prefix)) for f in files if not f.is_file()]
if missing:
    sys.exit(f"not installed: {missing}")
for p in programs:
    if not os.access(p, os.X_OK):
        failures.append(f"{p} is not executable")

# The program imports the library by name and finds it through a run path relative to itself
# (DT_RUNPATH, which comes after LD_LIBRARY_PATH).
def resolved(program, env):
    found = re.findall(r"^\s*libemul\.so => (\S+)", output("ldd", str(program), env=env), re.M)
    return [str(pathlib.Path(p).resolve()) for p in found]


env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
for p in programs:
    dynamic = output("readelf", "-d", str(p))
    check(f"{p.name}: NEEDED libemul.so",
          re.findall(r"\(NEEDED\).*\[(libemul[^]]*)\]", dynamic), ["libemul.so"])
    check(f"{p.name}: RUNPATH", re.findall(r"\(RUNPATH\).*\[([^]]*)\]", dynamic),
          [f"$ORIGIN/../{libdir}"])
    check(f"{p.name}: RPATH", re.findall(r"\(RPATH\).*\[([^]]*)\]", dynamic), [])
    check(f"libemul.so found by the installed {p.name}", resolved(p, env), [str(library)])
    check(f"{p.name}: libemul.so with the stand-in first on the library path",
          resolved(p, dict(env, LD_LIBRARY_PATH=standin_dir)),
          [str((pathlib.Path(standin_dir) / "libemul.so").resolve())])

# The installed emulator-run plays a scenario with no display and nothing set.
scenario = prefix.parent / "installed-check.yaml"
scenario.write_text("steps:\n  - expect: {lamp: {online: on}, within: 5s}\n")
played = subprocess.run([str(programs[1]), str(scenario)], capture_output=True, text=True,
                        env={k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")})
check("installed emulator-run plays a scenario", played.returncode, 0)

# The installed library offers the six functions.
exported = set(re.findall(r" T (\w+)$", output("nm", "-D", "--defined-only", str(library)), re.M))
check("functions of the installed library", SIX - exported, set())

# Icons: PNG of their folder's size.
for path, side in icons.items():
    head = path.read_bytes()[:24]
    check(f"{path.name} in {side}x{side}", (head[:8], struct.unpack(">II", head[16:24])),
          (b"\x89PNG\r\n\x1a\n", (side, side)))

# The launcher starts the installed program by name and shows the installed icon.
entry = dict(re.findall(r"^(\w+)=(.*)$", (share / f"applications/{app_id}.desktop").read_text(),
                        re.M))
check("desktop entry Exec", entry.get("Exec", "").split()[0], program.name)
check("desktop entry Icon", entry.get("Icon"), app_id)
check("desktop entry Name", entry.get("Name"), "Tavrik Terminal Emulator")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{prefix}: {len(files)} files in place, libemul.so resolves to {library}: "
      "all checks passed")
