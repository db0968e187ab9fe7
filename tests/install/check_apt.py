#!/usr/bin/env python3
"""The Debian package as a user meets it on this machine: `apt-get install ./<package>.deb`,
the installed programs started (emulator's window on the X server of $DISPLAY, emulator-run
serving), each with the library loaded from its private folder, their manual pages read with
man, then `apt-get purge`, after which none of the package's files is left.

    check_apt.py <folder holding the one .deb> <package name> <private library folder under
                 /usr> <work folder> <program>...

Changes the system, so it runs only as root (as on CI, a machine of its own) and exits 77
(skipped) otherwise. It also skips when the package is already installed: that install is
someone's, not this test's to remove. A lock file keeps two runs from overlapping.
"""
import fcntl
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

SKIP = 77
out, package, libdir, work = sys.argv[1:5]
programs = sys.argv[5:]
work = pathlib.Path(work)
failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: {got!r}, expected {expected!r}")


def installed():
    status = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", package],
                            capture_output=True, text=True).stdout
    return status.strip()


if os.geteuid() != 0:
    print("skipped: installing a package needs root")
    sys.exit(SKIP)

debs = sorted(pathlib.Path(out).glob("*.deb"))
if len(debs) != 1:
    sys.exit(f"expected one package in {out}, found {[d.name for d in debs]}")
deb = debs[0].resolve()

lock_folder = pathlib.Path("/run/lock")
lock = open((lock_folder if lock_folder.is_dir() else pathlib.Path("/tmp"))
            / "tavrik-terminal-apt-test.lock", "w")
fcntl.flock(lock, fcntl.LOCK_EX)
if installed() not in ("", "un", "pn"):
    print(f"skipped: {package} is already installed ({installed()}); not this test's to remove")
    sys.exit(SKIP)

shutil.rmtree(work, ignore_errors=True)
work.mkdir(parents=True)
apt_env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
apt = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]


def apt_get(*args):
    result = subprocess.run([*apt, *args], capture_output=True, text=True, env=apt_env)
    if result.returncode != 0:
        print(result.stdout + result.stderr)
    return result.returncode


def window_shown(process, _output):
    return subprocess.run(["xdotool", "search", "--all", "--pid", str(process.pid), "--name",
                           "^Tavrik Terminal Emulator"], capture_output=True, text=True).stdout


def serving(_process, output):
    return "Serving" in output.read_text(errors="replace")


def loaded_library(command, ready, what):
    """Starts an installed program, waits until ready() says it runs, returns the libemul.so
    files it has mapped, then stops it."""
    runtime = work / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env["XDG_RUNTIME_DIR"] = str(runtime)
    output = work / f"{pathlib.Path(command[0]).name}.out"
    with open(output, "w") as sink:
        process = subprocess.Popen(command, env=env, cwd=work, stdout=sink,
                                   stderr=subprocess.STDOUT)
    try:
        end = time.monotonic() + 60
        while not ready(process, output):
            if process.poll() is not None:
                failures.append(f"{command} ended with {process.returncode} before {what}: "
                                f"{output.read_text(errors='replace')!r}")
                return None
            if time.monotonic() > end:
                failures.append(f"no {what} from {command} within 60 s")
                return None
            time.sleep(0.1)
        maps = pathlib.Path(f"/proc/{process.pid}/maps").read_text()
        return sorted(set(re.findall(r"(/\S*libemul\.so\S*)", maps)))
    finally:
        process.terminate()
        process.wait(timeout=30)


try:
    if apt_get("install", "--no-install-recommends", str(deb)) != 0:
        sys.exit(f"apt-get install {deb} failed")
    check("state after install", installed(), "ii")
    files = [pathlib.Path(p) for p in subprocess.run(
        ["dpkg-query", "-L", package], capture_output=True, text=True, check=True).stdout.split()]

    library = pathlib.Path("/usr") / libdir / "libemul.so"
    # Each program runs over the library in its private folder.
    check("libemul.so the installed emulator loads",
          loaded_library(["/usr/bin/emulator"], window_shown, "its window"), [str(library)])
    if "emulator-run" in programs:
        check("libemul.so the installed emulator-run loads",
              loaded_library(["/usr/bin/emulator-run", "--serve"], serving, "serving"),
              [str(library)])

    # The manual pages, found by name in the system's manual.
    for name in programs:
        shown = subprocess.run(["man", "-P", "cat", "1", name], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="80", LC_ALL="C"))
        if shown.returncode != 0 or "--help" not in shown.stdout:
            failures.append(f"man 1 {name}: exit {shown.returncode}, {shown.stderr.strip()!r}, "
                            f"{len(shown.stdout)} characters without --help")
finally:
    purged = apt_get("purge", package)

check("apt-get purge exit", purged, 0)
if installed() not in ("", "un", "pn"):
    failures.append(f"state after purge: {installed()!r}")
check("files left after purge", [str(p) for p in files if p.exists() and not p.is_dir()], [])
for folder in (library.parent, pathlib.Path("/usr/share/doc") / package):
    if folder.exists():
        failures.append(f"{folder} is left after purge")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{deb.name}: installed with apt, ran over {library}, "
      f"manual pages of {programs} shown, purged without a trace")
