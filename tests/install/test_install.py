#!/usr/bin/env python3
"""Checks an installed tree (a `cmake --install` prefix, or the /usr of an unpacked .deb):
every file in its place, the program's run path finding the library in its private folder,
the library path still taking precedence, nothing in the public library folders, the
package's documents (the references with their links, the examples, which the installed
emulator-run plays) and manual pages (their sections, each exit status a program gives, the
references they name installed), and the launcher's names matching the installed files.

    test_install.py <prefix> <private library folder relative to it> <app id>
                     <folder of the stand-in> <package name> <program>...

Every program named is in bin/ with its manual page, and bin/ holds nothing else.
"""
import gzip
import os
import pathlib
import re
import struct
import subprocess
import sys

from test_docs import broken_links, references

prefix, libdir, app_id, standin_dir, package = sys.argv[1:6]
program_names = sys.argv[6:]
prefix = pathlib.Path(prefix).resolve()
failures = []
SIX = {"InitEmulator", "GetEmulVersion", "GetTerminalData", "TerminalKeyPress", "SetPinState",
       "DataSendToPort"}


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: {got!r}, expected {expected!r}")


def output(*args, env=None):
    return subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout


programs = [prefix / "bin" / name for name in program_names]
library = prefix / libdir / "libemul.so"
share = prefix / "share"
doc = share / "doc" / package
icons = {share / f"icons/hicolor/{n}x{n}/apps/{app_id}.png": n for n in (48, 128, 256)}
pages = [share / f"man/man1/{name}.1.gz" for name in program_names]
files = [*programs, library, share / f"applications/{app_id}.desktop",
         share / f"metainfo/{app_id}.metainfo.xml",
         share / f"icons/hicolor/scalable/apps/{app_id}.svg", *icons,
         doc / "copyright", doc / "changelog.gz", *pages, *references(doc)]
missing = [str(f.relative_to(prefix)) for f in files if not f.is_file()]
if missing:
    sys.exit(f"not installed: {missing}")
check("programs in bin", sorted(p.name for p in (prefix / "bin").iterdir()), sorted(program_names))
check("private library folder", library.parent.name, "tavrik-terminal")

# Nothing of the program's in a folder the dynamic loader searches by itself.
public = [str(p.relative_to(prefix)) for p in prefix.glob("lib*/**/*.so*")
          if p.parent != library.parent]
check("libraries outside the private folder", public, [])


env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
standin = str((pathlib.Path(standin_dir) / "libemul.so").resolve())
for program in programs:
    if not os.access(program, os.X_OK):
        failures.append(f"{program} is not executable")
    # Each program imports the library by name and finds it through a run path relative to
    # itself (DT_RUNPATH, which comes after LD_LIBRARY_PATH).
    dynamic = output("readelf", "-d", str(program))
    check(f"{program.name}: NEEDED libemul.so",
          re.findall(r"\(NEEDED\).*\[(libemul[^]]*)\]", dynamic), ["libemul.so"])
    check(f"{program.name}: RUNPATH", re.findall(r"\(RUNPATH\).*\[([^]]*)\]", dynamic),
          [f"$ORIGIN/../{libdir}"])
    check(f"{program.name}: RPATH", re.findall(r"\(RPATH\).*\[([^]]*)\]", dynamic), [])

    def resolved(env):
        found = re.findall(r"^\s*libemul\.so => (\S+)", output("ldd", str(program), env=env),
                           re.M)
        return [str(pathlib.Path(p).resolve()) for p in found]

    check(f"libemul.so found by the installed {program.name}", resolved(env), [str(library)])
    check(f"libemul.so for {program.name} with the stand-in first on the library path",
          resolved(dict(env, LD_LIBRARY_PATH=standin_dir)), [standin])

# The installed emulator-run plays a scenario with no display and nothing set, and the
# installed examples (an example names its application relative to itself). The exit
# statuses seen here are checked against the manual pages below.
statuses_seen = {name: set() for name in program_names}
headless = {k: v for k, v in env.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}


def run(name, *args):
    result = subprocess.run([str(prefix / "bin" / name), *args], capture_output=True,
                            text=True, env=headless, timeout=300)
    # As a shell reports it: 128 + the signal's number for a program a signal ended.
    statuses_seen[name].add(result.returncode if result.returncode >= 0
                            else 128 - result.returncode)
    return result


for name in program_names:
    run(name, "--version")
    run(name, "--no-such-option")
if "emulator" in program_names:
    run("emulator", "--com1", "none", "--com2", "none", "--int", "none")  # no display
if "emulator-run" in program_names:
    scenario = prefix.parent / "installed-check.yaml"
    scenario.write_text("steps:\n  - expect: {lamp: {online: on}, within: 5s}\n")
    check("installed emulator-run plays a scenario", run("emulator-run", str(scenario)).returncode, 0)
    scenario.write_text("steps:\n  - expect: {display: {contains: no such text}, within: 10ms}\n")
    check("installed emulator-run fails a scenario", run("emulator-run", str(scenario)).returncode, 1)
    failing_app = prefix.parent / "installed-check.lua"
    failing_app.write_text("function on_start() error('stopped') end\n")
    scenario.write_text(f"app: {failing_app}\nsteps:\n  - wait: 10ms\n")
    check("installed emulator-run, an application error", run("emulator-run", str(scenario)).returncode, 1)
    scenario.unlink()
    failing_app.unlink()
    examples = sorted((doc / "examples/scenarios").glob("*.yaml"))
    played = run("emulator-run", *map(str, examples))
    if not examples or played.returncode != 0:
        failures.append(f"installed examples {[e.name for e in examples]}: emulator-run exit "
                        f"{played.returncode}: {played.stdout[-2000:]}{played.stderr[-2000:]}")
if not list((doc / "examples/apps").glob("*.lua")):
    failures.append("no example application installed")

# The installed library offers the six functions.
exported = set(re.findall(r" T (\w+)$", output("nm", "-D", "--defined-only", str(library)), re.M))
check("functions of the installed library", SIX - exported, set())

# Icons: PNG of their folder's size.
for path, side in icons.items():
    head = path.read_bytes()[:24]
    check(f"{path.name} in {side}x{side}", (head[:8], struct.unpack(">II", head[16:24])),
          (b"\x89PNG\r\n\x1a\n", (side, side)))

# The documents: the licence in the machine-readable copyright format, the Debian changelog
# and the manual pages compressed with gzip -9 and no name or time stamp (as lintian wants).
copyright = (doc / "copyright").read_text()
check("copyright format", copyright.splitlines()[0],
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
check("copyright licence", re.findall(r"^License: (.*)$", copyright, re.M), ["MIT", "MIT"])
for path in [doc / "changelog.gz", *pages]:
    head = path.read_bytes()[:10]
    # Magic, deflate, no flags (so no file name), no time stamp, best compression, Unix.
    check(f"{path.name} gzip header", (head[:4], head[4:8], head[8:]),
          (b"\x1f\x8b\x08\x00", b"\0\0\0\0", b"\x02\x03"))
check("changelog package", gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
      .split(" ", 1)[0], package)
for page, name in zip(pages, program_names):
    text = gzip.decompress(page.read_bytes()).decode()
    title = re.search(r'^\.TH "?([^" ]+)"? "?1"?', text, re.M)
    check(f"{page.name} title", title and title.group(1).lower(), name.lower())
    # help2man's page of --help: the option in roff's escaped hyphens, and the version.
    if r"\-\-help" not in text or not re.search(r'^\.TH .*"\S+ \d+(\.\d+)+"', text, re.M):
        failures.append(f"{page.name} does not describe --help, or names no version")
    parts = re.split(r'^\.SH\s+"?([^"\n]*?)"?\s*$', text, flags=re.M)
    section = {parts[i]: parts[i + 1].replace("\\-", "-") for i in range(1, len(parts), 2)}
    variables = re.findall(r"^\.TP\n\.B (\S+)$", section.get("ENVIRONMENT", ""), re.M)
    check(f"{page.name}: ENVIRONMENT lacks",
          [v for v in ("EMUL_APP", "XDG_RUNTIME_DIR", "LD_LIBRARY_PATH") if v not in variables], [])
    check(f"{page.name}: FILES lacks",
          [f for f in ("$XDG_RUNTIME_DIR/tavrik-terminal/com1", "DIR/com1.log", "DIR/int.log",
                       f"{libdir}/libemul.so") if f not in section.get("FILES", "")], [])
    # Every status the program gave above is listed, and the loader's refusal.
    listed = {int(s) for s in re.findall(r"^\.TP\n\.B (\d+)$", section.get("EXIT STATUS", ""), re.M)}
    check(f"{page.name}: EXIT STATUS lacks", sorted((statuses_seen.get(name, set()) | {127}) - listed), [])
    if name == "emulator-run":
        # Status 1 names each way to it, an application error among them.
        status_1 = section.get("EXIT STATUS", "").split(".B 1\n", 1)[-1].split(".TP", 1)[0]
        check(f"{page.name}: exit status 1 names the application error",
              "application error" in " ".join(status_1.split()), True)
    # The references it names are installed where it says (the Debian package's /usr, or
    # this prefix), and the README among them.
    named = re.findall(rf"^\.I /usr/(share/doc/{re.escape(package)}/\S*)$", section.get("SEE ALSO", ""), re.M)
    check(f"{page.name}: SEE ALSO names README.md", f"share/doc/{package}/README.md" in named, True)
    check(f"{page.name}: SEE ALSO names what is not installed",
          [n for n in named if not (prefix / n).exists()], [])

# The references read where they are installed: every link between them leads to a file there.
check("broken links in the installed references", broken_links(doc, references(doc)), [])

# The launcher starts the installed program by name and shows the installed icon.
entry = dict(re.findall(r"^(\w+)=(.*)$", (share / f"applications/{app_id}.desktop").read_text(),
                        re.M))
check("desktop entry Exec", entry.get("Exec", "").split()[0], "emulator")
check("desktop entry Icon", entry.get("Icon"), app_id)
check("desktop entry Name", entry.get("Name"), "Tavrik Terminal Emulator")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{prefix}: {len(files)} files in place, libemul.so resolves to {library}: "
      "all checks passed")
