"""Starts `emulator-run --serve` for a test and gives its control link and port paths."""
from __future__ import annotations

import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
from typing import Iterator, Mapping

from .client import Terminal

PORTS = ("com1", "com2", "int")
_TITLES = {"Com1": "com1", "Com2": "com2", "Int. port": "int"}


class ServeError(RuntimeError):
    """emulator-run did not start, or did not end cleanly."""


def find_program(program: str | None = None) -> str:
    """emulator-run: the one given, $TAVRIK_RUN, or the one on the PATH."""
    found = program or os.environ.get("TAVRIK_RUN") or shutil.which("emulator-run")
    if not found:
        raise ServeError("emulator-run not found: give program=, set TAVRIK_RUN or PATH")
    return found


@contextlib.contextmanager
def serve(app: str | os.PathLike[str] | None = None,
          links: Mapping[str, str] | None = None,
          record: str | os.PathLike[str] | None = None,
          program: str | None = None,
          start_timeout: float = 30.0) -> Iterator[Terminal]:
    """Runs a terminal for the block: emulator-run --serve with a private XDG_RUNTIME_DIR
    and a pseudo-terminal on every port unless links says otherwise ({"com2": "none"}),
    the Lua application app, the recording folder record. Waits until the terminal is
    online and gives its Terminal, with term.port_path(port). At the end, quits it and
    checks that it ended with status 0."""
    executable = find_program(program)
    chosen = {port: "pty" for port in PORTS}
    chosen.update(links or {})
    runtime = tempfile.mkdtemp(prefix="tavrik-")
    os.chmod(runtime, 0o700)
    command = [executable, "--serve"]
    for port in PORTS:
        command += [f"--{port}", chosen[port]]
    if app is not None:
        command += ["--app", os.fspath(app)]
    if record is not None:
        command += ["--record", os.fspath(record)]
    help_text = subprocess.run([executable, "--help"], capture_output=True, text=True).stdout
    if "--exit-with-parent" in help_text:
        command.append("--exit-with-parent")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    stderr: list[str] = []
    reader = threading.Thread(target=lambda: stderr.extend(proc.stderr), daemon=True)
    reader.start()
    term = None
    try:
        paths, control = _start_lines(proc, start_timeout, stderr)
        if not control or not control.startswith("unix:"):
            raise ServeError(f"emulator-run offers no control link: {''.join(stderr)}")
        term = Terminal(control[len("unix:"):])
        term._ports = paths
        term.expect(lamp={"online": True}, within=start_timeout, name="the terminal starts")
        yield term
    finally:
        status = _stop(proc, term)
        reader.join(5)
        shutil.rmtree(runtime, ignore_errors=True)
    if status != 0:
        raise ServeError(f"emulator-run ended with status {status}: {''.join(stderr)}")


def _start_lines(proc: subprocess.Popen[str], timeout: float,
                 stderr: list[str]) -> tuple[dict[str, str], str | None]:
    """The port paths and the control link from the start lines, up to "Serving"."""
    lines: list[str] = []
    done = threading.Event()

    def read() -> None:
        assert proc.stdout is not None
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith(("Serving", "Ready")):
                break
        done.set()

    threading.Thread(target=read, daemon=True).start()
    if not done.wait(timeout) or not lines or not lines[-1].startswith(("Serving", "Ready")):
        proc.kill()
        proc.wait()
        raise ServeError(f"emulator-run did not start: {lines} {''.join(stderr)}")
    # Drained on, so that later output never blocks the program.
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    paths: dict[str, str] = {}
    control = None
    for line in lines:
        title, _, where = line.partition(": ")
        if title == "Control":
            control = where
        elif title in _TITLES and where != "no link":
            linked = re.search(r"\(linked as (.*)\)", where)
            paths[_TITLES[title]] = linked.group(1) if linked else where.split(" ")[0]
    return paths, control


def _stop(proc: subprocess.Popen[str], term: Terminal | None) -> int:
    if term is not None and proc.poll() is None:
        try:
            term.quit()
        except Exception:  # the program may be gone already; its status says what happened
            pass
        term.close()
    try:
        return proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait()
