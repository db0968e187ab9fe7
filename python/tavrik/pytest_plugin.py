"""pytest plugin: the fixture `terminal`, a freshly served terminal for each test.

Options: --tavrik-app FILE (the Lua application to run), --tavrik-run PATH (which
emulator-run). A failed test's report gets a section "tavrik terminal" with the terminal's
display, lamps and the last lines of each port, headed by the application's error when it
had one. The section is part of the failure's own report, so it also reaches the
<failure> element of a --junitxml file."""
from __future__ import annotations

from typing import Any, Iterator

import pytest

from .client import Terminal
from .serve import serve

LAST_LINES = 10
SECTION = "tavrik terminal"


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("tavrik", "Tavrik terminal")
    group.addoption("--tavrik-app", metavar="FILE", default=None,
                    help="Lua application the served terminal runs")
    group.addoption("--tavrik-run", metavar="PATH", default=None,
                    help="emulator-run to serve the terminal (default: $TAVRIK_RUN or PATH)")


@pytest.fixture
def terminal(request: pytest.FixtureRequest) -> Iterator[Terminal]:
    """A terminal served for this test, online, with pseudo-terminals on its ports
    (terminal.port_path("com1"))."""
    config = request.config
    with serve(app=config.getoption("--tavrik-app"),
               program=config.getoption("--tavrik-run")) as term:
        yield term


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
    term = getattr(item, "funcargs", {}).get("terminal")
    if not isinstance(term, Terminal):
        return
    text = _report_of(term)
    longrepr = report.longrepr
    if hasattr(longrepr, "addsection"):
        # Within the failure's report: printed after its traceback, and written with it
        # into a JUnit file's <failure> element (pytest writes no other section there
        # unless junit_logging asks for captured output).
        longrepr.addsection(SECTION, text)
    else:
        report.sections.append((SECTION, text))
