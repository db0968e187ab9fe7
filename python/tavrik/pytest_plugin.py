"""pytest plugin: the fixture `terminal`, a freshly served terminal for each test.

Options: --tavrik-app FILE (the Lua application to run), --tavrik-run PATH (which
emulator-run). A failed test's report gets a section with the terminal's display, lamps
and the last lines of each port."""
from __future__ import annotations

from typing import Any, Iterator

import pytest

from .client import Terminal
from .serve import serve

LAST_LINES = 10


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


def terminal_report(term: Terminal) -> str:
    """The display, the lamps and the last lines of each port, for a failure report."""
    state = term.state()
    out = ["display:"]
    out += [f"  |{line:<20}|" for line in state["display"]]
    cursor = state["cursor"]
    out.append(f"cursor: row {cursor['row']}, column {cursor['column']}, "
               f"{'shown' if cursor['shown'] else 'hidden'}")
    out.append("lamps:  " + ", ".join(f"{name} {'on' if on else 'off'}"
                                      for name, on in state["lamps"].items()))
    out.append(f"inputs: {state['inputs'] or 'none on'}")
    for port in ("com1", "com2", "int"):
        lines = term.lines(port, direction="both")[-LAST_LINES:]
        out.append(f"{port}: " + ("no lines" if not lines else f"the last {len(lines)} lines"))
        out += [f"  {line['direction']} {line['text']!r}" for line in lines]
    return "\n".join(out)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: Any) -> Iterator[None]:
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    term = getattr(item, "funcargs", {}).get("terminal")
    if not isinstance(term, Terminal):
        return
    try:
        text = terminal_report(term)
    except Exception as error:  # the terminal may be what failed
        text = f"(the terminal could not be read: {error})"
    report.sections.append(("tavrik terminal", text))
