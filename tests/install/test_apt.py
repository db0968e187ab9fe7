#!/usr/bin/env python3
"""The Debian packages as a user meets them on this machine: `apt-get install` of both .deb
files, the installed programs started (emulator's window on the X server of $DISPLAY,
emulator-run serving), each with the library loaded from its private folder, their manual
pages found by name and read with man, the Python package imported by the system's Python
with its pytest plugin registered, then `apt-get purge` of both, after which none of the
packages' files is left (nor what Python compiled), and nothing of the test's own either: no
lock file, no formatted page in man-db's cache.

    test_apt.py <folder holding the two .deb files> <package name> <Python package's package
                 name> <private library folder under /usr> <work folder> <program>...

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
out, package, python_package, libdir, work = sys.argv[1:6]
programs = sys.argv[6:]
packages = (package, python_package)
work = pathlib.Path(work)
dist_packages = pathlib.Path("/usr/lib/python3/dist-packages")
failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: {got!r}, expected {expected!r}")


def installed(name=package):
    status = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", name],
                            capture_output=True, text=True).stdout
    return status.strip()


if os.geteuid() != 0:
    print("skipped: installing a package needs root")
    sys.exit(SKIP)

debs = sorted(p.resolve() for p in pathlib.Path(out).glob("*.deb"))
if len(debs) != 2:
    sys.exit(f"expected two packages in {out}, found {[d.name for d in debs]}")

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
for name in packages:
    if installed(name) not in ("", "un", "pn"):
        release_lock(lock)
        print(f"skipped: {name} is already installed ({installed(name)}); "
              "not this test's to remove")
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
    if apt_get("install", "--no-install-recommends", *map(str, debs)) != 0:
        sys.exit(f"apt-get install {debs} failed")
    files = []
    for name in packages:
        check(f"{name}: state after install", installed(name), "ii")
        files += [pathlib.Path(p) for p in subprocess.run(
            ["dpkg-query", "-L", name], capture_output=True, text=True, check=True).stdout.split()]

    # The system's Python finds the package and its pytest plugin, from any folder, with no
    # PYTHONPATH; the package was compiled at install.
    python_env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    found = subprocess.run(
        ["/usr/bin/python3", "-c",
         "import importlib.metadata as m, tavrik\n"
         "print(tavrik.__file__)\n"
         "print(sorted(e.value for e in m.entry_points(group='pytest11') if e.name == 'tavrik'))\n"],
        capture_output=True, text=True, cwd=work, env=python_env)
    check("tavrik imported by the system's Python",
          (found.returncode, found.stdout.splitlines(), found.stderr),
          (0, [f"{dist_packages}/tavrik/__init__.py", "['tavrik.pytest_plugin']"], ""))
    compiled = sorted(p.name for p in (dist_packages / "tavrik/__pycache__").glob("*.pyc"))
    if not any(name.startswith("client.") for name in compiled):
        failures.append(f"the package was not compiled at install: {compiled}")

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
    purged = apt_get("purge", *packages)

check("apt-get purge exit", purged, 0)
for name in packages:
    if installed(name) not in ("", "un", "pn"):
        failures.append(f"{name}: state after purge: {installed(name)!r}")
check("files left after purge", [str(p) for p in files if p.exists() and not p.is_dir()], [])
for folder in (library.parent, *(pathlib.Path("/usr/share/doc") / name for name in packages),
               dist_packages / "tavrik", dist_packages / "tavrik.dist-info"):
    if folder.exists():
        failures.append(f"{folder} is left after purge")
check("formatted manual pages left in man-db's cache", sorted(formatted_pages() - pages_before), [])
release_lock(lock)
check("lock file left", lock_path.exists(), False)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{', '.join(d.name for d in debs)}: installed with apt, ran over {library}, "
      f"manual pages of {programs} shown, tavrik imported, purged without a trace")
