"""A failed host test's report: the terminal's section (the real last port lines, the
application's error first), once, in the terminal's output and in a JUnit file."""
import os
import re
import xml.etree.ElementTree as ET

import pytest

import tavrik
from tavrik.pytest_plugin import terminal_report

from fakelink import PER_REPLY, FakeLink

HOST_LINES = 1200  # more than one reply of `lines` holds, in each direction


def section(output: str) -> list[str]:
    """The lines of the plugin's section in pytest's output, up to the next separator."""
    found = re.search(r"^-+ tavrik terminal -+\n(.*?)(?=^[-=_]+( .* [-=_]+)?$)", output,
                      re.M | re.S)
    assert found, output
    return found.group(1).splitlines()


def test_lines_and_report_reach_past_one_reply(terminal):
    host = os.open(terminal.port_path("com1"), os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(host, b"".join(b"TEXT 1 0 L%04d\r\n" % n for n in range(HOST_LINES)))
        os.write(host, b"VERSION?\r\n")
        terminal.expect(port={"com1": "OK VERSION 1.0"}, within=60)
    finally:
        os.close(host)
    every = terminal.lines("com1", direction="both")
    assert [line["text"] for line in every if line["direction"] == "rx"] == \
        [f"TEXT 1 0 L{n:04d}" for n in range(HOST_LINES)] + ["VERSION?"]
    assert [line["n"] for line in every if line["direction"] == "tx"] == \
        list(range(HOST_LINES + 1))
    report = terminal_report(terminal).splitlines()
    com1 = report.index("com1: the last 10 lines")
    assert report[com1 + 1:com1 + 11] == \
        [f"  {line['direction']} {line['text']!r}" for line in every[-10:]]
    assert report[com1 + 10] == "  tx 'OK VERSION 1.0'"
    trace = terminal.lines("int", direction="both")
    assert len(trace) > PER_REPLY
    start = report.index("int: the last 10 lines")
    assert report[start + 1:start + 11] == \
        [f"  {line['direction']} {line['text']!r}" for line in trace[-10:]]


@pytest.mark.parametrize("tx,rx,first_tx,first_rx", [
    (0, 0, 0, 0),
    (5, 0, 0, 0),
    (PER_REPLY - 1, 3, 0, 0),
    (PER_REPLY, PER_REPLY, 0, 0),
    (PER_REPLY + 1, 2 * PER_REPLY, 0, 0),
    (2 * PER_REPLY + 1, 7, 0, 0),
    (100_000, 99_999, 0, 0),
    (150_000, 140_000, 50_000, 40_001),  # the oldest lines dropped
    (3000, 2000, 3000, 2000),  # every line dropped
])
def test_last_lines_at_page_edges(tmp_path, tx, rx, first_tx, first_rx):
    link = FakeLink(str(tmp_path), tx, rx, first_tx, first_rx)
    try:
        with tavrik.Terminal(link.path) as term:
            for direction in ("tx", "rx", "both"):
                got = [(line["direction"], line["n"])
                       for line in term.last_lines("com1", 10, direction)]
                kept = [(d, n) for d in ("tx", "rx") if direction in (d, "both")
                        for n in range(link.kept[d][0], link.kept[d][1])]
                kept.sort(key=lambda line: 2 * line[1] + (line[0] == "rx"))
                assert got == kept[-10:], direction
            # Four ends found, each in a few probes, not by reading every line.
            assert len(link.requests) <= 4 * 20 + 3
            assert len(term.lines("com1", direction="both")) == (tx - first_tx) + (rx - first_rx)
    finally:
        link.close()


def test_expectation_failure_shown_once_and_in_junit(run_suite, tmp_path):
    result = run_suite("def test_it(terminal):\n"
                       "    terminal.type('42')\n"
                       "    terminal.expect(display={'line': 0, 'equals': 'nothing'}, within=0.2)\n",
                       "--junitxml", str(tmp_path / "junit.xml"))
    assert result.returncode == 1, result.stdout
    failures = result.stdout.split("short test summary info")[0]
    # The client's own frames are hidden: the report comes once, then the section.
    assert "tavrik/client.py" not in failures
    assert failures.count("did not hold within 200ms") == 1, failures
    assert failures.count('expected: display line 0 equals "nothing"') == 1, failures
    shown = section(result.stdout)
    assert shown[0] == "display:" and "  |42                  |" in shown
    failure = ET.parse(tmp_path / "junit.xml").find(".//testcase/failure")
    assert failure is not None
    assert "did not hold within 200ms" in failure.get("message", "")
    written = failure.text or ""
    assert "tavrik terminal" in written
    for line in shown:
        assert line in written


APP = """\
function on_start() terminal.display.write(0, 0, "READY") end
function on_key(code)
  if code == 120 then missing_function() end
  terminal.display.write(1, 0, "KEY " .. code)
end
"""


@pytest.mark.parametrize("body,headline", [
    # The expectation the error stopped: the exception names it first.
    ("    terminal.type('x')\n"
     "    terminal.expect(display={'line': 1, 'equals': 'KEY 120'}, within=0.5)\n",
     "ExpectationFailed: application error: "),
    # A test that fails otherwise: the section still opens with it.
    ("    terminal.type('x')\n"
     "    terminal.expect(display={'line': 0, 'equals': 'APPLICATION ERROR'})\n"
     "    assert False, 'the host saw nothing'\n",
     "AssertionError: the host saw nothing"),
])
def test_application_error_heads_the_report(run_suite, tmp_path, body, headline):
    app = tmp_path / "app.lua"
    app.write_text(APP)
    result = run_suite("def test_it(terminal):\n" + body, "--tavrik-app", str(app))
    assert result.returncode == 1, result.stdout
    message = "app.lua:3: attempt to call a nil value (global 'missing_function')"
    assert f"application error: {message}" == section(result.stdout)[0]
    assert headline in result.stdout
    if "ExpectationFailed" in headline:
        assert f"ExpectationFailed: application error: {message}" in result.stdout


def test_application_error_before_a_reset_is_not_the_headline(run_suite, tmp_path):
    app = tmp_path / "app.lua"
    app.write_text(APP)
    result = run_suite("def test_it(terminal):\n"
                       "    terminal.type('x')\n"
                       "    terminal.expect(display={'line': 0, 'equals': 'APPLICATION ERROR'})\n"
                       "    terminal.reset()\n"
                       "    terminal.expect(display={'line': 0, 'equals': 'READY'})\n"
                       "    terminal.expect(display={'line': 1, 'equals': 'never'}, within=0.2)\n",
                       "--tavrik-app", str(app))
    assert result.returncode == 1, result.stdout
    assert section(result.stdout)[0] == "display:"
    assert "ExpectationFailed: FAIL expect: did not hold within 200ms" in result.stdout


def test_report_of_a_connection_out_of_step(run_suite):
    # The test's own connection was dropped (no reply in time): the section reads the
    # terminal over a new one.
    result = run_suite("def test_it(terminal):\n"
                       "    terminal.type('7')\n"
                       "    terminal.timeout = 0.5\n"
                       "    terminal.call('expect', display={'line': 0, 'equals': 'x'}, within='3s')\n")
    assert result.returncode == 1, result.stdout
    assert "NoReply: no_reply: no reply to expect within 0.5 s" in result.stdout
    shown = section(result.stdout)
    assert "  |7                   |" in shown, shown
