"""Starts `emulator-run --serve` for a test and gives its control link and port paths."""
from __future__ import annotations

import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
from typing import IO, Iterator, Mapping

from .client import Terminal

PORTS = ("com1", "com2", "int")
_TITLES = {"Com1": "com1", "Com2": "com2", "Int. port": "int"}

# What is kept of the program's stderr: its last lines, within these bounds.
STDERR_LINES = 1000
STDERR_BYTES = 256 * 1024
# A start line (or --help's output) longer than this is cut there.
LINE_BYTES = 64 * 1024
# How long an ended connection waits for the program's end, to report its status.
END_WAIT = 2.0
# How long the program has to answer --help, and to end after quit or a signal.
HELP_WAIT = 10.0
STOP_WAIT = 10.0

_APPLICATION_ERROR = re.compile(r"^\S+: application error: (.*)$")


class ServeError(RuntimeError):
    """emulator-run could not be run, did not start, ended during the test or did not end
    cleanly. status is its exit status (negative: the signal that ended it; None: it never
    ran, or still runs), stderr the last of what it printed there."""

    def __init__(self, message: str, status: int | None = None, stderr: str = ""):
        text = message if status is None else f"{message}: {describe_status(status)}"
        if stderr.strip():
            text += "\nstderr:\n" + stderr.rstrip("\n")
        super().__init__(text)
        self.status = status
        self.stderr = stderr


def describe_status(status: int) -> str:
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        return f"ended by {name}"
    return f"ended with status {status}"


def find_program(program: str | None = None) -> str:
    """emulator-run: the one given, $TAVRIK_RUN, or the one on the PATH."""
    found = program or os.environ.get("TAVRIK_RUN") or shutil.which("emulator-run")
    if not found:
        raise ServeError("emulator-run not found: give program=, set TAVRIK_RUN or PATH")
    return found


class Server:
    """The emulator-run serve() started: its process, and what it prints on stderr (the last
    STDERR_LINES lines, within STDERR_BYTES; every application error is noted)."""

    def __init__(self, proc: subprocess.Popen[bytes], program: str):
        self.proc = proc
        self.program = program
        self._lock = threading.Lock()
        self._stderr: list[str] = []
        self._stderr_bytes = 0
        self._left_out = 0
        self._errors = 0  # application errors printed, and the last one's message
        self._last_error = ""
        self._errors_at_restart = 0
        # The reader takes stderr's bytes under the lock, so that a question about them (the
        # application's error, a restart) takes what the pipe holds first: an error printed
        # before a reset is never counted after it, nor missed by a report made at once.
        assert proc.stderr is not None
        self._fd = proc.stderr.fileno()
        os.set_blocking(self._fd, False)
        self._partial = bytearray()
        self._skipping = False  # the rest of a line longer than LINE_BYTES
        self._ended = False
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self) -> None:
        while True:
            select.select([self._fd], [], [])
            with self._lock:
                self._drain()
                if self._ended:
                    return

    def _drain(self) -> None:
        """Takes what the pipe holds now, line by line (the lock held)."""
        while not self._ended:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                return
            if not data:
                self._ended = True
                if self._partial and not self._skipping:
                    self._take(bytes(self._partial) + b"\n")
                return
            while data:
                end = data.find(b"\n")
                if self._skipping:
                    if end >= 0:
                        self._skipping = False
                        data = data[end + 1:]
                    else:
                        data = b""
                    continue
                self._partial += data if end < 0 else data[:end + 1]
                data = b"" if end < 0 else data[end + 1:]
                if end < 0 and len(self._partial) < LINE_BYTES:
                    continue
                if len(self._partial) > LINE_BYTES or end < 0:
                    self._take(bytes(self._partial[:LINE_BYTES]) + b"\n")
                    self._skipping = end < 0
                else:
                    self._take(bytes(self._partial))
                self._partial.clear()

    def _take(self, raw: bytes) -> None:
        """One line of stderr (the lock held)."""
        line = raw.decode("utf-8", "replace")
        found = _APPLICATION_ERROR.match(line.rstrip("\n"))
        if found:
            self._errors += 1
            self._last_error = found.group(1)
        self._stderr.append(line)
        self._stderr_bytes += len(line)
        while len(self._stderr) > STDERR_LINES or self._stderr_bytes > STDERR_BYTES:
            self._stderr_bytes -= len(self._stderr.pop(0))
            self._left_out += 1

    def stderr(self, wait: float = 0.0) -> str:
        """What the program printed on stderr so far (once it ended, wait seconds for the
        rest), with a first line counting the lines left out."""
        if wait and self.proc.poll() is not None:
            self._reader.join(wait)
        with self._lock:
            self._drain()
            head = f"({self._left_out} earlier lines left out)\n" if self._left_out else ""
            return head + "".join(self._stderr)

    def application_error(self) -> str | None:
        """The message of the last application error printed since the last restart."""
        with self._lock:
            self._drain()
            return self._last_error if self._errors > self._errors_at_restart else None

    def restarted(self) -> None:
        """The terminal was restarted (reset): the errors before it no longer count."""
        with self._lock:
            self._drain()
            self._errors_at_restart = self._errors

    def lost(self) -> ServeError | None:
        """Called when the control link ends: the program's end as a ServeError, when it
        ended within END_WAIT seconds."""
        try:
            status = self.proc.wait(END_WAIT)
        except subprocess.TimeoutExpired:
            return None
        return ServeError(f"{self.program} ended during the test", status, self.stderr(END_WAIT))


def _bounded_lines(stream: IO[bytes]) -> Iterator[bytes]:
    """The stream's lines, each cut at LINE_BYTES (the rest of a longer one is skipped)."""
    while True:
        line = stream.readline(LINE_BYTES)
        if not line:
            return
        if not line.endswith(b"\n"):
            while True:  # skip the rest of a long line
                rest = stream.readline(LINE_BYTES)
                if not rest or rest.endswith(b"\n"):
                    break
            line += b"\n"
        yield line


def _help_text(executable: str) -> str:
    """What the program's --help prints (its first LINE_BYTES); ServeError when it cannot
    be run or does not answer."""
    try:
        proc = subprocess.Popen([executable, "--help"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as error:
        raise ServeError(f"cannot run {executable}: {error.strerror or error}") from None
    out: list[bytes] = []
    err: list[bytes] = []
    readers = [threading.Thread(target=lambda s=s, into=into: into.append(_drain(s)),
                                daemon=True)
               for s, into in ((proc.stdout, out), (proc.stderr, err))]
    for reader in readers:
        reader.start()
    try:
        status = proc.wait(HELP_WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise ServeError(f"{executable} --help did not answer within {HELP_WAIT:g} s") from None
    for reader in readers:
        reader.join(HELP_WAIT)
    stderr = b"".join(err).decode("utf-8", "replace")
    if status != 0:
        raise ServeError(f"{executable} is not emulator-run: --help", status, stderr)
    return b"".join(out).decode("utf-8", "replace")


def _drain(stream: IO[bytes] | None) -> bytes:
    """The first LINE_BYTES of a stream, read to its end."""
    assert stream is not None
    kept = stream.read(LINE_BYTES)
    while stream.read(LINE_BYTES):
        pass
    return kept


@contextlib.contextmanager
def serve(app: str | os.PathLike[str] | None = None,
          links: Mapping[str, str] | None = None,
          record: str | os.PathLike[str] | None = None,
          program: str | None = None,
          start_timeout: float = 30.0,
          real_start: bool = False,
          coverage: str | os.PathLike[str] | None = None) -> Iterator[Terminal]:
    """Runs a terminal for the block: emulator-run --serve with a private XDG_RUNTIME_DIR
    and a pseudo-terminal on every port unless links says otherwise ({"com2": "none"}),
    the Lua application app, the recording folder record, the LCOV tracefile coverage (written
    when the terminal quits, see docs/coverage.md). Waits until the terminal is online and
    gives its Terminal, with term.port_path(port). The terminal's start-up second is played
    at once (online within milliseconds), unless real_start asks for it in real
    time (--real-start), as for a host that waits on a starting terminal. At the end, quits it and
    checks that it ended with status 0. Every failure of the program (it cannot be run, does
    not start, ends during the block or not with 0) raises ServeError with its status and
    stderr; its XDG_RUNTIME_DIR is removed in every case."""
    executable = find_program(program)
    chosen = {port: "pty" for port in PORTS}
    chosen.update(links or {})
    command = [executable, "--serve"]
    for port in PORTS:
        command += [f"--{port}", chosen[port]]
    if app is not None:
        command += ["--app", os.fspath(app)]
    if record is not None:
        command += ["--record", os.fspath(record)]
    if real_start:
        command.append("--real-start")
    if coverage is not None:
        command += ["--coverage", os.fspath(coverage)]
    if "--exit-with-parent" in _help_text(executable):
        command.append("--exit-with-parent")
    runtime = tempfile.mkdtemp(prefix="tavrik-")
    try:
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        try:
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=env)
        except OSError as error:
            raise ServeError(f"cannot run {executable}: {error.strerror or error}") from None
        server = Server(proc, executable)
        term = None
        try:
            paths, control = _start_lines(server, start_timeout)
            if not control or not control.startswith("unix:"):
                raise ServeError(f"{executable} offers no control link", None, server.stderr())
            term = Terminal(control[len("unix:"):])
            term.server = server
            term._ports = paths
            term.expect(lamp={"online": True}, within=start_timeout, name="the terminal starts")
            yield term
        except BaseException as error:
            status = _stop(server, term)
            # The block's own exception goes on; how the program ended is not lost.
            if status != 0 and not isinstance(error, ServeError):
                error.add_note(str(ServeError(f"{executable} did not end cleanly", status,
                                              server.stderr(END_WAIT))))
            raise
        status = _stop(server, term)
        if status != 0:
            raise ServeError(f"{executable} did not end cleanly", status,
                             server.stderr(END_WAIT))
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def _start_lines(server: Server, timeout: float) -> tuple[dict[str, str], str | None]:
    """The port paths and the control link from the start lines, up to "Serving"."""
    proc = server.proc
    lines: list[str] = []
    done = threading.Event()

    def read() -> None:
        assert proc.stdout is not None
        for raw in _bounded_lines(proc.stdout):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if len(lines) < 100:
                lines.append(line)
            if line.startswith(("Serving", "Ready")):
                done.set()
                break
        done.set()
        # Drained on, so that later output never blocks the program.
        while proc.stdout.read(LINE_BYTES):
            pass

    threading.Thread(target=read, daemon=True).start()
    started = done.wait(timeout) and lines and lines[-1].startswith(("Serving", "Ready"))
    if not started:
        status = proc.poll()
        if status is None:
            proc.kill()
            proc.wait()
            raise ServeError(f"{server.program} did not start within {timeout:g} s "
                             f"(it printed {lines})", None, server.stderr(END_WAIT))
        raise ServeError(f"{server.program} did not start", status, server.stderr(END_WAIT))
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


def _stop(server: Server, term: Terminal | None) -> int:
    """Ends the program: quit on the connection when it is in step, else on a new one (a
    request of the test's own may be pending there: KeyboardInterrupt in an expect), else
    SIGTERM; SIGKILL if it has not ended STOP_WAIT seconds after each."""
    proc = server.proc
    if proc.poll() is None:
        asked = False
        if term is not None:
            try:
                term.timeout = END_WAIT
                if term.closed:
                    term.reconnect()
                term.quit()
                asked = True
            except Exception:  # the program may be gone or stuck; its status says what happened
                pass
        if not asked:
            proc.send_signal(signal.SIGTERM)
    if term is not None:
        term.close()
    try:
        return proc.wait(STOP_WAIT)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait()
