#!/usr/bin/env python3
"""The Debian package as a user meets it on this machine: `apt-get install ./<package>.deb`,
the installed programs started (emulator's window on the X server of $DISPLAY, emulator-run
serving), each with the library loaded from its private folder, their manual pages found by
name and read with man, then `apt-get purge`, after which none of the package's files is
left, and nothing of the test's own either: no lock file, no formatted page in man-db's cache.

    check_apt.py <folder holding the one .deb> <package name> <private library folder under
                 /usr> <work folder> <program>...

Changes the system, so it runs only as root (as on CI, a machine of its own) and exits 77
(skipped) otherwise. It also skips when the package is already installed: that install is
someone's, not this test's to remove. A lock file keeps two runs from overlapping; the run
holding it removes it when it ends.
"""
import atexit
import fcntl
import os
import stat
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
lock_path = (lock_folder if lock_folder.is_dir() else pathlib.Path("/tmp")) \
    / "tavrik-terminal-apt-test.lock"


def take_lock():
    """Opens and locks the lock file, never through a link someone planted in the shared
    folder. Tries again when the file it locked was removed meanwhile by the run before (which
    removes it while still holding it), so that two runs never hold different files."""
    while True:
        fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        held = os.fstat(fd)
        if not stat.S_ISREG(held.st_mode):
            sys.exit(f"{lock_path} is not a regular file; remove it")
        try:
            current = os.stat(lock_path, follow_symlinks=False)
        except FileNotFoundError:
            current = None
        if current is not None and (current.st_dev, current.st_ino) == (held.st_dev, held.st_ino):
            return fd
        os.close(fd)


def release_lock(fd):
    """Removes the lock file, then unlocks it; once only, whichever way the run ends."""
    if fd in held_locks:
        held_locks.remove(fd)
        os.unlink(lock_path)
        os.close(fd)


held_locks = []


def formatted_pages():
    """The formatted pages of the programs in man-db's cache (cat pages), in any language."""
    cache = pathlib.Path("/var/cache/man")
    return {str(p) for name in programs for p in cache.glob(f"**/cat1/{name}.1*")}


lock = take_lock()
held_locks.append(lock)
atexit.register(release_lock, lock)
if installed() not in ("", "un", "pn"):
    release_lock(lock)
    print(f"skipped: {package} is already installed ({installed()}); not this test's to remove")
    sys.exit(SKIP)
pages_before = formatted_pages()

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

    # The manual pages, found by name in the system's manual, then formatted from the file
    # found: man-db keeps no formatted copy of a local file (-l) in its cache, as it would
    # of a page shown by name.
    man_env = dict(os.environ, MANWIDTH="80", LC_ALL="C")
    for name in programs:
        found = subprocess.run(["man", "-w", "1", name], capture_output=True, text=True,
                               env=man_env).stdout.strip()
        check(f"man -w 1 {name}", found, f"/usr/share/man/man1/{name}.1.gz")
        shown = subprocess.run(["man", "-l", "-P", "cat", found], capture_output=True,
                               text=True, env=man_env)
        if shown.returncode != 0 or "--help" not in shown.stdout:
            failures.append(f"man {name}: exit {shown.returncode}, {shown.stderr.strip()!r}, "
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
check("formatted manual pages left in man-db's cache", sorted(formatted_pages() - pages_before), [])
release_lock(lock)
check("lock file left", lock_path.exists(), False)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{deb.name}: installed with apt, ran over {library}, "
      f"manual pages of {programs} shown, purged without a trace")
