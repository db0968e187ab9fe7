"""The tavrik package as a user's test suite uses it: the `terminal` fixture with a host
program on Com1, the client's calls and errors, serve() and the failure report."""
import pathlib
import subprocess
import sys
import time

import pytest

import tavrik

HOST = pathlib.Path(__file__).with_name("host.py")


def test_host_asks_operator_answers(terminal):
    host = subprocess.Popen([sys.executable, str(HOST), terminal.port_path("com1")],
                            stdout=subprocess.PIPE, text=True)
    terminal.expect(display={"line": 2, "equals": "Weight?"}, within=5)
    terminal.type("12")
    terminal.key("Enter")
    assert host.communicate(timeout=10)[0] == "weight 12\n"
    terminal.expect(lamp={"out2": True}, port={"com1": "12"})
    # The terminal's answer to the host's OUT 2 ON, after the 12 it matched.
    terminal.expect(port={"com1": "OK"})
    sent = [(line["direction"], line["text"]) for line in terminal.lines("com1", direction="both")]
    assert sent == [("rx", "TEXT 2 0 Weight?"), ("tx", "OK"), ("tx", "12"), ("rx", "OUT 2 ON"),
                    ("tx", "OK")]


def test_state_inputs_and_send(terminal):
    state = terminal.state()
    assert state["online"] and state["display"][0] == "Tavrik T4 Terminal"
    terminal.inputs(2, 4)
    assert terminal.state()["inputs"] == [2, 4]
    terminal.send("com1", "VERSION?")
    terminal.expect(port={"com1": {"equals": "OK VERSION 1.0"}})


def test_expectation_failed_carries_the_report(terminal):
    terminal.type("ab")
    with pytest.raises(tavrik.ExpectationFailed) as failure:
        terminal.expect(display={"line": 0, "equals": "nothing like it"}, within=0.2)
    assert "did not hold within 200ms" in failure.value.report
    assert "|ab                  |" in failure.value.report


@pytest.mark.parametrize("call,code", [
    (lambda t: t.key("Hyper"), "invalid_argument"),
    (lambda t: t.send("com9", "x"), "invalid_argument"),
    (lambda t: t.call("fly"), "unknown_command"),
    (lambda t: t.screenshot(), "unavailable"),
])
def test_protocol_errors(terminal, call, code):
    with pytest.raises(tavrik.ProtocolError) as error:
        call(terminal)
    assert error.value.code == code
    assert terminal.state()["online"]


def test_line_conditions(terminal):
    import serial
    state = terminal.line("com1", set={"tx.delay": 0.3, "baud": "9600"})
    assert state["conditions"] == "baud=9600,tx.delay=300ms"
    assert terminal.line("com1", change={"rx.loss": 0.5, "seed": 1})["seed"] == "1"
    terminal.line("com1", change={"rx.loss": 0})
    with serial.Serial(terminal.port_path("com1"), timeout=5) as host:
        started = time.monotonic()
        host.write(b"VERSION?\r\n")
        assert host.read_until(b"\r\n") == b"OK VERSION 1.0\r\n"
        assert time.monotonic() - started >= 0.3
        line = terminal.line("com1")
        assert line["tx"]["delivered"] == 16 and line["rx"]["bytes"] == 10
        assert terminal.line("com1", hangup=True)["hangups"] == 1
        with pytest.raises(serial.SerialException):
            host.read(1)
    assert sorted(terminal.line()) == ["com1", "com2", "int"]
    assert terminal.line("com1", clear=True)["conditions"] == ""


def test_events(terminal):
    assert terminal.subscribe("display", "lamp") == ["lamp", "display"]
    terminal.type("7")
    terminal.key("F1")
    seen = []
    for event in terminal.events(timeout=2):
        seen.append((event["event"], event.get("text", event.get("name"))))
        if ("lamp", "out1") in seen:
            break
    assert seen.index(("display", "7")) < seen.index(("lamp", "out1"))


def test_events_time_out_is_theirs_alone(terminal):
    # Waiting for events that do not come must not shorten the next call's wait: the
    # expectation's own time runs out, and its report is raised.
    assert list(terminal.events(timeout=0.16)) == []
    started = time.monotonic()
    with pytest.raises(tavrik.ExpectationFailed):
        terminal.expect(display={"line": 0, "equals": "nothing like it"}, within=1)
    # (The terminal's clock may round a millisecond apart from this one.)
    assert time.monotonic() - started >= 1 - 0.002


def test_serve_with_links_and_status(tmp_path):
    with tavrik.serve(links={"com2": "none", "int": "none"}) as term:
        assert pathlib.Path(term.port_path("com1")).exists()
        with pytest.raises(KeyError):
            term.port_path("com2")
        runtime = pathlib.Path(term.port_path("com1")).parent
    assert not runtime.exists()


def test_serve_reports_a_bad_start(tmp_path):
    with pytest.raises(tavrik.ServeError):
        with tavrik.serve(app=tmp_path / "missing.lua"):
            pass


def test_failure_report_in_pytest(tmp_path):
    test = tmp_path / "test_fails.py"
    test.write_text("def test_it(terminal):\n"
                    "    terminal.type('42')\n"
                    "    terminal.send('com1', 'VERSION?')\n"
                    "    terminal.expect(port={'com1': 'OK VERSION 1.0'})\n"
                    "    assert False, 'the host never answered'\n")
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             str(test)], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 1, result.stdout
    assert "tavrik terminal" in result.stdout
    assert "|42                  |" in result.stdout
    assert "lamps:  online on" in result.stdout
    assert "rx 'VERSION?'" in result.stdout and "tx 'OK VERSION 1.0'" in result.stdout
