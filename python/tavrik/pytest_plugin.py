"""pytest plugin: the fixture `terminal`, a served terminal for each test, and the factory
`terminals`, several for one test (`terminals(3)`).

Options: --tavrik-app FILE (the Lua application to run), --tavrik-run PATH (which
emulator-run), --tavrik-coverage FILE (the LCOV tracefile of every terminal the run served,
pytest-xdist's workers included, written when the run ends), --tavrik-real-start (the start-up second in real time, for suites that test
a host waiting on a starting terminal; by default it is played at once), --tavrik-reuse (one
terminal for the whole session, restarted before each test, instead of a fresh one per test;
each pytest-xdist worker is a session of its own, so workers never share a terminal). A
failed test's report gets a section "tavrik terminal" with the terminal's display, lamps
and the last lines of each port, headed by the application's error when it had one (one
section per terminal for `terminals`). The section is part of the failure's own report, so
it also reaches the <failure> element of a --junitxml file."""
from __future__ import annotations

import contextlib
import os
import shutil
import subprocess
import tempfile
import uuid
from typing import Any, Iterator

import pytest

from .client import ProtocolError, Terminal
from .coverage import CoverageError, merge_tracefiles, write_tracefile
from .serve import STOP_WAIT, serve

# The most terminals one test may ask for (each is a process of its own).
MAX_TERMINALS = 64

LAST_LINES = 10
SECTION = "tavrik terminal"


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("tavrik", "Tavrik terminal")
    group.addoption("--tavrik-app", metavar="FILE", default=None,
                    help="Lua application the served terminal runs")
    group.addoption("--tavrik-run", metavar="PATH", default=None,
                    help="emulator-run to serve the terminal (default: $TAVRIK_RUN or PATH)")
    group.addoption("--tavrik-real-start", action="store_true", default=False,
                    help="start each terminal (and restart it) in real time, a second until "
                         "online, instead of at once")
    group.addoption("--tavrik-reuse", action="store_true", default=False,
                    help="one terminal for the session (each xdist worker its own), "
                         "restarted before each test")
    group.addoption("--tavrik-coverage", metavar="FILE", default=None,
                    help="LCOV tracefile of the lines every served terminal's Lua application "
                         "ran, written when the run ends")


# Coverage: each served terminal writes its tracefile into one folder of the run's, which
# the run's controller (pytest-xdist's workers are handed it) merges into FILE at the end:
# the tracefile, the folder, and whether this process is the controller.
_COVERAGE = pytest.StashKey[tuple[str, str, bool]]()


def pytest_configure(config: pytest.Config) -> None:
    tracefile = config.getoption("--tavrik-coverage")
    if not tracefile:
        return
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:
        config.stash[_COVERAGE] = (tracefile, workerinput["tavrik_coverage_parts"], False)
        return
    try:  # as the programs do: a tracefile that cannot be written fails at the start
        write_tracefile(tracefile, "")
    except CoverageError as error:
        raise pytest.UsageError(f"--tavrik-coverage: {error}") from None
    config.stash[_COVERAGE] = (tracefile, tempfile.mkdtemp(prefix="tavrik-coverage-"), True)


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node: Any) -> None:
    if _COVERAGE in node.config.stash:
        node.workerinput["tavrik_coverage_parts"] = node.config.stash[_COVERAGE][1]


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session: pytest.Session) -> None:
    if _COVERAGE not in session.config.stash:
        return
    tracefile, parts, controller = session.config.stash[_COVERAGE]
    if not controller:
        return
    try:
        merge_tracefiles([os.path.join(parts, name) for name in sorted(os.listdir(parts))],
                         tracefile)
    except CoverageError as error:
        session.config.get_terminal_writer().line(f"--tavrik-coverage: {error}", red=True)
        session.exitstatus = pytest.ExitCode.INTERNAL_ERROR
    finally:
        shutil.rmtree(parts, ignore_errors=True)


def _serve(config: pytest.Config) -> contextlib.AbstractContextManager[Terminal]:
    parts = config.stash[_COVERAGE][1] if _COVERAGE in config.stash else None
    return serve(app=config.getoption("--tavrik-app"), program=config.getoption("--tavrik-run"),
                 real_start=config.getoption("--tavrik-real-start"),
                 coverage=parts and os.path.join(parts, f"{uuid.uuid4().hex}.info"))


class _SessionTerminal:
    """The session's one terminal for --tavrik-reuse, started when a test first needs it and
    started again if it has ended (a test that quit it)."""

    def __init__(self, config: pytest.Config):
        self._config = config
        self._stack = contextlib.ExitStack()
        self._term: Terminal | None = None

    def for_test(self) -> Terminal:
        """The terminal as a new test gets it: a connection of its own (no subscriptions,
        expectations from here on), all inputs off and the terminal restarted."""
        term = self._term
        if term is not None and term.server is not None and term.server.proc.poll() is None:
            try:
                term.reconnect()
                term.reset()
                return term
            except (OSError, ProtocolError):
                # Ending: a test quit it. Left to end by itself (a signal now would be taken
                # for a crash).
                with contextlib.suppress(subprocess.TimeoutExpired):
                    term.server.proc.wait(STOP_WAIT)
        self.close()
        self._stack = contextlib.ExitStack()
        self._term = self._stack.enter_context(_serve(self._config))
        return self._term

    def close(self) -> None:
        self._term = None
        self._stack.close()


@pytest.fixture(scope="session")
def _tavrik_session(request: pytest.FixtureRequest) -> Iterator[_SessionTerminal]:
    session = _SessionTerminal(request.config)
    yield session
    session.close()


@pytest.fixture
def terminal(request: pytest.FixtureRequest) -> Iterator[Terminal]:
    """A terminal served for this test, online, with pseudo-terminals on its ports
    (terminal.port_path("com1")); with --tavrik-reuse the session's one terminal, restarted."""
    config = request.config
    if config.getoption("--tavrik-reuse"):
        yield request.getfixturevalue("_tavrik_session").for_test()
        return
    with _serve(config) as term:
        yield term


class TerminalFactory:
    """The fixture `terminals`: terminals(n) serves n more terminals for this test, each in
    a process of its own with its own links, and gives their Terminals; all are stopped at
    the test's end. made holds every one made, in order."""

    def __init__(self, config: pytest.Config, stack: contextlib.ExitStack):
        self._config = config
        self._stack = stack
        self.made: list[Terminal] = []

    def __call__(self, count: int) -> list[Terminal]:
        if not isinstance(count, int) or isinstance(count, bool):
            raise TypeError(f"terminals(count): count must be a whole number, got {count!r}")
        if not 1 <= count <= MAX_TERMINALS - len(self.made):
            raise ValueError(f"terminals({count}): from 1 to {MAX_TERMINALS} terminals in all "
                             f"for a test ({len(self.made)} made already)")
        new = [self._stack.enter_context(_serve(self._config)) for _ in range(count)]
        self.made += new
        return new


@pytest.fixture
def terminals(request: pytest.FixtureRequest) -> Iterator[TerminalFactory]:
    """A factory of terminals for this test: terminals(3) gives three, online."""
    with contextlib.ExitStack() as stack:
        yield TerminalFactory(request.config, stack)


def _application_error(term: Terminal, lines: dict[str, list[dict[str, Any]]]) -> str | None:
    """The application's error: what the served program printed since the last restart;
    for a terminal serve() did not start, the last error the internal port's last lines
    trace."""
    if term.server is not None:
        return term.server.application_error()
    for line in reversed(lines.get("int", [])):
        if line["direction"] == "tx" and line["text"].startswith("APP ERROR "):
            return line["text"][len("APP ERROR "):]
    return None


def terminal_report(term: Terminal) -> str:
    """The display, the lamps and the last lines of each port, for a failure report; its
    first line names the application's error when there was one."""
    state = term.state()
    lines = {port: term.last_lines(port, LAST_LINES, "both") for port in ("com1", "com2", "int")}
    out = []
    error = _application_error(term, lines)
    if error is not None:
        out.append(f"application error: {error}")
    out.append("display:")
    out += [f"  |{line:<20}|" for line in state["display"]]
    cursor = state["cursor"]
    out.append(f"cursor: row {cursor['row']}, column {cursor['column']}, "
               f"{'shown' if cursor['shown'] else 'hidden'}")
    out.append("lamps:  " + ", ".join(f"{name} {'on' if on else 'off'}"
                                      for name, on in state["lamps"].items()))
    out.append(f"inputs: {state['inputs'] or 'none on'}")
    for port, last in lines.items():
        out.append(f"{port}: " + ("no lines" if not last else f"the last {len(last)} lines"))
        out += [f"  {line['direction']} {line['text']!r}" for line in last]
    return "\n".join(out)


def _report_of(term: Terminal) -> str:
    """terminal_report on the test's connection, or on a new one when that one is out of
    step (a call was interrupted or timed out)."""
    try:
        if term.closed:
            term.reconnect()
        return terminal_report(term)
    except Exception as error:  # the terminal may be what failed
        return f"(the terminal could not be read: {error})"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: Any) -> Iterator[None]:
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    funcargs = getattr(item, "funcargs", {})
    sections = []
    term = funcargs.get("terminal")
    if isinstance(term, Terminal):
        sections.append((SECTION, term))
    factory = funcargs.get("terminals")
    if isinstance(factory, TerminalFactory):
        sections += [(f"{SECTION} {n}", made) for n, made in enumerate(factory.made, 1)]
    longrepr = report.longrepr
    for title, made in sections:
        text = _report_of(made)
        if hasattr(longrepr, "addsection"):
            # Within the failure's report: printed after its traceback, and written with it
            # into a JUnit file's <failure> element (pytest writes no other section there
            # unless junit_logging asks for captured output).
            longrepr.addsection(title, text)
        else:
            report.sections.append((title, text))
