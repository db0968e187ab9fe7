"""The control link, spoken raw over its socket: the greeting, every command, every error code,
several clients, a client that never reads, lines past the limit, events in order. Runs the
real programs with the real library: emulator-run --serve, and the window program where
EMULATOR names it (on a display; CTest runs those cases under Xvfb as x11.control.protocol).

    EMULATOR_RUN=build/runner/emulator-run python3 -m pytest tests/control/test_protocol.py
"""
import json
import os
import pathlib
import re
import select
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from controlclient import PROGRAMS, RUNNER, Client, Served

MIB = 1024 * 1024
# Both programs' ports: a pseudo-terminal on Com1 alone.
PORTS = ("--com1", "pty", "--com2", "none", "--int", "none")


@pytest.fixture(params=list(PROGRAMS))
def kind(request):
    if PROGRAMS[request.param] is None:
        pytest.skip("EMULATOR does not name the window program")
    return request.param


@pytest.fixture
def served(tmp_path, kind):
    s = Served(tmp_path, *PORTS, kind=kind)
    yield s
    s.stop()


@pytest.fixture
def client(served):
    c = served.client()
    c.ok("expect", lamp={"online": "on"}, within="5s")
    yield c
    c.close()


def test_greeting(served):
    c = served.client()
    hello = c.greeting["greeting"]
    version = subprocess.run([PROGRAMS[served.kind], "--version"], capture_output=True,
                             text=True).stdout
    assert hello["protocol"] == 1
    assert hello["program"] == served.program
    assert version.splitlines()[0] == f"{served.program} {hello['version']}"
    assert version.splitlines()[1] == f"library {hello['library']['version']}"
    assert hello["library"]["info"].split("\r")[0] in version
    assert re.fullmatch(r"/dev/pts/\d+ \(linked as .*/com1\)", hello["ports"]["com1"])
    assert hello["ports"]["com2"] == "" and hello["ports"]["int"] == ""
    assert "expect" in hello["commands"]


def test_socket_is_private_and_removed(served):
    mode = served.path.stat().st_mode
    assert stat.S_ISSOCK(mode)
    assert stat.S_IMODE(mode) == 0o600
    assert served.path.parent == served.runtime / "tavrik-terminal"
    assert served.stop() == 0
    assert not served.path.exists()


def test_state_and_actions(client):
    state = client.ok("state")
    assert state["display"][0] == "Tavrik T4 Terminal"
    assert state["online"] is True and state["lamps"]["online"] is True
    assert set(state["lamps"]) == {"online", "out1", "out2", "out3", "out4", "relay1", "relay2"}
    assert state["cursor"] == {"row": 3, "column": 0, "shown": True}
    assert state["inputs"] == []
    assert state["tick"] > 0

    client.ok("type", text="hello")
    client.ok("expect", display={"line": 3, "equals": "hello"}, cursor={"row": 3, "column": 5})
    client.ok("key", key="Enter")
    client.ok("expect", port={"com1": {"equals": "hello"}}, display={"line": 3, "equals": ""})
    client.ok("key", key=200)  # F1's code
    client.ok("expect", lamp={"out1": "on"}, port={"int": {"equals": "KEY 200"}})
    client.ok("inputs", inputs=[1, 3])
    assert client.ok("state")["inputs"] == [1, 3]
    client.ok("send", port="com1", text="VERSION?")
    reply = client.ok("expect", port={"com1": {"equals": "OK VERSION 1.0"}}, within="2s")
    assert reply["tick"] > state["tick"]


def test_expect_holds_in_the_next_snapshot_only(client):
    # An expectation is decided on a snapshot taken after the request: a state already true
    # holds at once, a key's effect holds only once it shows.
    before = client.ok("state")["tick"]
    assert client.ok("expect", lamp={"online": "on"})["tick"] > before
    client.ok("type", text="x")
    assert client.ok("expect", display={"line": 3, "equals": "x"}, within="1s")


def test_expect_timeout_report(client):
    client.ok("type", text="ab")
    answer = client.call("expect", display={"line": 0, "equals": "never"}, within="200ms",
                         name="title")
    assert answer["error"]["code"] == "timeout"
    report = answer["error"]["message"]
    assert report.startswith("FAIL expect title: did not hold within 200ms\n")
    assert '  expected: display line 0 equals "never"\n  seen:     "Tavrik T4 Terminal"' in report
    assert "    |ab                  |" in report
    assert "  lamps:    online on" in report
    assert "  int, the last" in report
    # The connection stays.
    assert client.ok("state")["display"][3] == "ab"


@pytest.mark.parametrize("within,answer", [
    (0.25, "timeout: FAIL expect: did not hold within 250ms"),
    (0, "timeout: FAIL expect: did not hold within 0s"),
    (2, "timeout: FAIL expect: did not hold within 2s"),
    (86400, "ok"),  # a day: the longest, as for "within: 24h" in a file
    (86399.999, "ok"),
    (86400.001, "invalid_argument: within: 86400 seconds is longer than a day"),
    (-0.001, "invalid_argument: within: -0.001 seconds is negative"),
    ("2", "invalid_argument: within: bad duration '2'"),  # a text still needs its unit
])
def test_within_as_a_bare_number_is_seconds(client, within, answer):
    never = {"line": 0, "equals": "never"}
    holds = {"online": "on"}
    started = time.monotonic()
    reply = client.call("expect", **({"lamp": holds} if answer == "ok" else {"display": never}),
                        within=within)
    if answer == "ok":
        assert "ok" in reply, reply
        return
    error = reply["error"]
    assert f"{error['code']}: {error['message']}".startswith(answer), reply
    if error["code"] == "timeout":
        # Seconds, not milliseconds (the terminal's clock may round a millisecond apart).
        assert time.monotonic() - started >= within * 0.9


def test_port_positions_are_per_client(served, client):
    other = served.client()
    client.ok("send", port="com1", text="VERSION?")
    client.ok("expect", port={"com1": {"equals": "OK VERSION 1.0"}})
    # The other client has not matched it yet: it still finds it.
    other.ok("expect", port={"com1": {"equals": "OK VERSION 1.0"}})
    # Matched once per client: not again.
    answer = client.call("expect", port={"com1": {"equals": "OK VERSION 1.0"}}, within="100ms")
    assert answer["error"]["code"] == "timeout"
    assert "1 new line" not in answer["error"]["message"]


def test_reset_moves_this_clients_port_positions(served, client):
    other, third = served.client(), served.client()
    client.ok("send", port="com1", text="VERSION?")
    # The answer is in before the restart; this client never matched it.
    other.ok("expect", port={"com1": {"equals": "OK VERSION 1.0"}})
    client.ok("reset")
    answer = client.call("expect", port={"com1": {"equals": "OK VERSION 1.0"}}, within="300ms")
    assert answer["error"]["code"] == "timeout"
    # Another client's positions stay where they were.
    third.ok("expect", port={"com1": {"matches": "^OK VERSION"}}, within="300ms")


def test_lines_both_directions_from_a_host(served, client):
    host = os.open(served.lines[0].split()[1], os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(host, b"VERSION?\r\n")
        client.ok("expect", port={"com1": {"equals": "OK VERSION 1.0"}}, within="3s")
        got = client.ok("lines", port="com1", direction="both")
        texts = [(line["direction"], line["text"]) for line in got["lines"]]
        assert texts[-2:] == [("rx", "VERSION?"), ("tx", "OK VERSION 1.0")]
        rx, tx = got["lines"][-2:]
        assert rx["tick"] < tx["tick"] and rx["time"] <= tx["time"]
        tx_only = client.ok("lines", port="com1", since=got["next"])
        assert tx_only["lines"] == [] and tx_only["next"] == got["next"]
        assert client.ok("lines", port="com1", direction="rx")["lines"][-1]["text"] == "VERSION?"
        reply = b""
        deadline = time.time() + 3
        while b"OK VERSION 1.0" not in reply and time.time() < deadline:
            if select.select([host], [], [], 0.2)[0]:
                reply += os.read(host, 4096)
        assert b"OK VERSION 1.0" in reply
    finally:
        os.close(host)


def test_events_in_order(client):
    assert client.ok("subscribe")["events"] == ["lamp", "display", "cursor", "port", "online"]
    client.ok("type", text="ab")
    client.ok("key", key="F1")
    client.ok("expect", lamp={"out1": "on"}, port={"int": {"equals": "KEY 200"}})
    client.ok("send", port="com1", text="VERSION?")
    client.ok("expect", port={"com1": {"equals": "OK VERSION 1.0"}})
    client.ok("subscribe", events=[])
    events = client.events
    ticks = [e["tick"] for e in events]
    assert ticks == sorted(ticks)
    assert all(isinstance(e["time"], int) for e in events)
    kinds = [(e["event"], e.get("text", e.get("name"))) for e in events]
    assert kinds.index(("display", "ab")) < kinds.index(("lamp", "out1"))
    assert ("port", "KEY 200") in kinds
    rx = kinds.index(("port", "VERSION?"))
    tx = kinds.index(("port", "OK VERSION 1.0"))
    assert rx < tx
    assert events[rx]["direction"] == "rx" and events[tx]["direction"] == "tx"
    assert any(e["event"] == "cursor" and e["column"] == 2 for e in events)
    # Only the kinds asked for.
    client.ok("subscribe", events=["lamp"])
    client.events.clear()
    client.ok("type", text="c")
    client.ok("key", key="F2")
    client.ok("expect", lamp={"out2": "on"})
    client.ok("state")
    assert {e["event"] for e in client.events} <= {"lamp"}


@pytest.fixture
def real_start_client(tmp_path, kind):
    """A client of a program whose start-up, and each restart's, takes its real second (the
    window's always does; emulator-run --serve plays it at once unless --real-start)."""
    s = Served(tmp_path, *PORTS, *(("--real-start",) if kind == "serve" else ()), kind=kind)
    c = s.client()
    c.ok("expect", lamp={"online": "on"}, within="5s")
    yield c
    c.close()
    s.stop()


def test_online_event_after_reset(real_start_client):
    client = real_start_client
    client.ok("key", key="F1")
    client.ok("inputs", inputs=[2])
    client.ok("expect", lamp={"out1": "on"})
    client.ok("subscribe", events=["online"])
    client.ok("reset")
    assert client.ok("state")["inputs"] == []
    client.ok("expect", lamp={"online": "off", "out1": "off"}, within="2s")
    client.ok("expect", lamp={"online": "on"}, within="5s")
    client.ok("state")
    assert [e["online"] for e in client.events] == [False, True]


ERRORS = [
    ("not JSON", b'{"id": 1, "do": ', "invalid_json", None),
    ("an array", b'[1, 2]', "invalid_request", None),
    ("no do", b'{"id": 7}', "invalid_request", 7),
    ("do not a text", b'{"id": 8, "do": 3}', "invalid_request", 8),
    ("unknown command", b'{"id": "a", "do": "fly"}', "unknown_command", "a"),
    ("unknown argument", b'{"id": 1, "do": "state", "x": 1}', "invalid_argument", 1),
    ("missing argument", b'{"id": 1, "do": "key"}', "invalid_argument", 1),
    ("unknown key", b'{"id": 1, "do": "key", "key": "Hyper"}', "invalid_argument", 1),
    ("key code out of range", b'{"id": 1, "do": "key", "key": 256}', "invalid_argument", 1),
    ("wrong type", b'{"id": 1, "do": "inputs", "inputs": "1"}', "invalid_argument", 1),
    ("input out of range", b'{"id": 1, "do": "inputs", "inputs": [5]}', "invalid_argument", 1),
    ("unknown port", b'{"id": 1, "do": "send", "port": "com3", "text": "x"}',
     "invalid_argument", 1),
    ("text not in the code page", b'{"id": 1, "do": "type", "text": "\\u4e2d"}',
     "invalid_argument", 1),
    ("bad expectation", b'{"id": 1, "do": "expect", "lamp": {"out9": "on"}}',
     "invalid_argument", 1),
    ("bad regular expression", b'{"id": 1, "do": "expect", "display": {"matches": "("}}',
     "invalid_argument", 1),
    ("bad duration", b'{"id": 1, "do": "expect", "lamp": {"online": "on"}, "within": "soon"}',
     "invalid_argument", 1),
    ("unknown event kind", b'{"id": 1, "do": "subscribe", "events": ["weather"]}',
     "invalid_argument", 1),
    ("screenshot without a window", b'{"id": 1, "do": "screenshot"}', "unavailable", 1),
    ("screenshot with an argument", b'{"id": 1, "do": "screenshot", "x": 1}',
     "invalid_argument", 1),
]


@pytest.mark.parametrize("command", ["state", "reset", "screenshot", "quit"])
def test_a_request_without_arguments_says_so(client, command):
    answer = client.call(command, extra=1)
    assert answer["error"] == {
        "code": "invalid_argument",
        "message": f"unknown key 'extra': the {command} request takes no arguments"}, answer


@pytest.mark.parametrize("raw,code,id_", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(served, client, raw, code, id_):
    if b"screenshot" in raw and code == "unavailable" and served.kind == "panel":
        pytest.skip("the window program has a window")
    client.send_line(raw)
    answer = client.reply()
    assert answer["error"]["code"] == code, answer
    assert answer["id"] == id_
    assert answer["error"]["message"]
    # The connection stays.
    assert client.ok("state")["online"] is True


def test_error_wording_matches_the_file_check(client, tmp_path):
    answer = client.call("expect", lamp={"out9": "on"})
    scenario = tmp_path / "s.yaml"
    scenario.write_text("steps:\n  - expect: {lamp: {out9: on}}\n")
    check = subprocess.run([RUNNER, str(scenario)], capture_output=True, text=True)
    assert check.returncode == 2
    message = answer["error"]["message"]
    assert message.startswith("unknown lamp 'out9' (lamps: online, out1")
    assert check.stderr.strip().endswith(message)


@pytest.mark.parametrize("size,closed", [(MIB - 1, False), (MIB, False), (MIB + 1, True),
                                         (2 * MIB, True)])
def test_line_limit(served, client, size, closed):
    request = b'{"id": 1, "do": "state"}'
    line = request + b" " * (size - len(request))
    try:
        client.send_line(line)
    except BrokenPipeError:
        # Closed while the rest of the line was on its way; the reply is there to read.
        assert closed
    if not closed:
        assert client.reply()["id"] == 1
        return
    answer = client.read()
    assert answer["error"]["code"] == "line_too_long"
    with pytest.raises((EOFError, ConnectionResetError)):
        while True:
            client.read()
    # The terminal and other clients go on.
    other = served.client()
    assert other.ok("expect", lamp={"online": "on"})


def test_several_clients(served, client):
    clients = [served.client() for _ in range(8)]
    for i, c in enumerate(clients):
        c.ok("subscribe", events=["display"])
    client.ok("type", text="12")
    results = []

    def wait(c):
        results.append(c.call("expect", display={"line": 3, "equals": "12"}, within="3s"))

    threads = [threading.Thread(target=wait, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(results) == 8 and all("ok" in r for r in results), results
    for c in clients:
        c.ok("state")
        assert any(e["text"] == "12" for e in c.events)


def test_too_many_clients(served):
    clients = [served.client() for _ in range(32)]
    # The 32nd is served; the 33rd is refused.
    assert [("greeting" in c.greeting) for c in clients] == [True] * 32
    extra = Client(served.path)
    assert extra.greeting["error"]["code"] == "too_many_clients"
    with pytest.raises(EOFError):
        extra.read()
    clients[0].close()
    time.sleep(0.3)
    assert "greeting" in Client(served.path).greeting


def test_quit_on_the_default_link(served, client):
    # emulator-run --serve quits; the window only when its link was chosen (below).
    if served.kind == "serve":
        assert client.ok("quit") == {}
        assert served.proc.wait(timeout=10) == 0
        assert not served.path.exists()
        return
    answer = client.call("quit")
    assert answer["error"]["code"] == "unavailable"
    assert answer["error"]["message"] == (
        "quit: the window quits on request only when started with --control")
    # Refused, and nothing else happened: the window and the link go on.
    assert client.ok("expect", lamp={"online": "on"})
    assert served.proc.poll() is None
    assert served.stop() == 0
    assert not served.path.exists()


@pytest.mark.parametrize("ending", ["quit", "SIGTERM"])
def test_a_pending_expect_hears_that_the_program_quits(tmp_path, kind, ending):
    """A client waiting on an expect when the program ends (another client's quit, a signal)
    gets an answer saying so, then the close; not a bare close."""
    s = Served(tmp_path, *PORTS, "--control", f"unix:{tmp_path}/c", kind=kind)
    try:
        waiting, quitting = s.client(), s.client()
        waiting.ok("expect", lamp={"online": "on"}, within="5s")
        waiting.send_line(b'{"id": 41, "do": "expect", "display": {"equals": "never"}, '
                          b'"within": "60s"}')
        # The expect is pending once a later request of another client is answered.
        quitting.ok("state")
        if ending == "quit":
            assert quitting.ok("quit") == {}
        else:
            s.proc.send_signal(signal.SIGTERM)
        assert s.proc.wait(timeout=10) == 0
        assert waiting.reply() == {"id": 41, "error": {
            "code": "unavailable", "message": f"expect: {s.program} is quitting"}}
        with pytest.raises((EOFError, ConnectionResetError)):
            waiting.read()
    finally:
        s.stop()


@pytest.mark.parametrize("link", ["unix", "tcp"])
def test_quit_with_the_link_given(tmp_path, kind, link):
    where = f"unix:{tmp_path}/c" if link == "unix" else "tcp:0"
    s = Served(tmp_path, *PORTS, "--control", where, kind=kind)
    try:
        c = s.client()
        c.ok("expect", lamp={"online": "on"}, within="5s")
        com1 = pathlib.Path(re.search(r"\(linked as (.*)\)", s.lines[0]).group(1))
        assert com1.exists()
        assert c.ok("quit") == {}
        assert s.proc.wait(timeout=10) == 0
        with pytest.raises((EOFError, ConnectionResetError)):
            c.read()
        # The links removed as at any clean exit.
        assert not com1.exists()
        if link == "unix":
            assert not (tmp_path / "c").exists()
    finally:
        s.stop()


def test_tcp_link(tmp_path, kind):
    s = Served(tmp_path, *PORTS, "--control", "tcp:0", kind=kind)
    try:
        assert re.fullmatch(r"tcp:127\.0\.0\.1:\d+", s.control)
        c = s.client()
        assert c.greeting["greeting"]["program"] == s.program
        assert c.ok("state")["tick"] >= 0
    finally:
        s.stop()


def test_tcp_token_file(tmp_path, kind):
    # The token is in a file of the instance folder that only the user can read, named by the
    # start line before the link's; the greeting asks for it; it goes with the program.
    s = Served(tmp_path, *PORTS, "--control", "tcp:0", kind=kind)
    try:
        assert s.token_file == s.runtime / "tavrik-terminal" / "control-token"
        assert s.lines.index(f"Control token: {s.token_file}") + 1 == \
            s.lines.index(f"Control: {s.control}")
        info = s.token_file.lstat()
        assert stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o600
        assert re.fullmatch(r"[0-9a-f]{64}\n", s.token_file.read_text())
        c = s.client()
        assert c.greeting["greeting"]["auth"] == "token"
        assert "auth" in c.greeting["greeting"]["commands"]
    finally:
        assert s.stop() == 0
    assert not s.token_file.exists()


def raw_tcp(served):
    host, port = served.control[4:].rsplit(":", 1)
    return Client(tcp=(host, int(port)))


@pytest.mark.parametrize("command", [{"do": "state"}, {"do": "quit"},
                                     {"do": "key", "key": "F1"}],
                         ids=["state", "quit", "key"])
def test_tcp_commands_need_the_token(tmp_path, command):
    s = Served(tmp_path, *PORTS, "--control", "tcp:0")
    try:
        c = raw_tcp(s)
        c.send_line(json.dumps({"id": 5, **command}).encode())
        answer = c.reply()
        assert answer["id"] == 5 and answer["error"]["code"] == "unauthorized", answer
        assert "token" in answer["error"]["message"]
        # Nothing happened, the connection stays, and the token then opens it.
        assert s.proc.poll() is None
        c.ok("auth", token=s.token())
        state = c.ok("state")
        assert state["lamps"]["out1"] is False
    finally:
        s.stop()


@pytest.mark.parametrize("token", ["", "0" * 64, "wrong", None],
                         ids=["empty", "all zeros", "short", "one digit off"])
def test_tcp_wrong_token_closes(tmp_path, token):
    s = Served(tmp_path, *PORTS, "--control", "tcp:0")
    try:
        right = s.token()
        if token is None:
            token = right[:-1] + ("0" if right[-1] != "0" else "1")
        c = raw_tcp(s)
        answer = c.call("auth", token=token)
        assert answer["error"]["code"] == "unauthorized"
        with pytest.raises((EOFError, ConnectionResetError)):
            c.read()
        # Another client with the right one gets in.
        assert s.client().ok("state")["online"] in (True, False)
    finally:
        s.stop()


def test_tcp_token_in_time(tmp_path):
    # A client that does not give the token within 10 s gives up its place; one that did
    # stays.
    s = Served(tmp_path, *PORTS, "--control", "tcp:0")
    try:
        lazy = raw_tcp(s)
        given = s.client()
        lazy.sock.settimeout(20)
        answer = lazy.read()
        assert answer == {"id": None, "error": {"code": "unauthorized",
                                                "message": "no token within 10 s; closing"}}
        with pytest.raises((EOFError, ConnectionResetError)):
            lazy.read()
        assert given.ok("state")["online"] is True
    finally:
        s.stop()


@pytest.mark.parametrize("address", ["0.0.0.0", "[::]"])
def test_tcp_on_every_interface_must_be_meant(tmp_path, kind, address):
    if address == "[::]" and not socket.has_ipv6:
        pytest.skip("no IPv6")
    where = f"tcp:{address}:0"
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path))
    refused = subprocess.run([*command_of(kind), *PORTS, "--control", where],
                             capture_output=True, text=True, timeout=10, env=env)
    assert refused.returncode == 2
    assert refused.stderr.strip().endswith(
        f"--control {where}: other machines can reach {address}; give --control-remote too "
        "if that is meant")
    s = Served(tmp_path, *PORTS, "--control", where, "--control-remote", kind=kind)
    try:
        c = s.client()
        assert c.ok("state")["tick"] >= 0
    finally:
        s.stop()
    assert f"warning: the control link on {address} can be reached from other machines" \
        in s.proc.stderr.read()


@pytest.mark.parametrize("args", [["--control-remote"],
                                  ["--control", "unix:x", "--control-remote"]],
                         ids=["alone", "with a socket"])
def test_control_remote_needs_tcp(kind, args):
    result = subprocess.run([*command_of(kind), *args], capture_output=True, text=True,
                            timeout=10)
    assert result.returncode == 2
    assert result.stderr.strip().endswith(
        "--control-remote: only with --control tcp:ADDRESS:PORT")


def test_help_tells_of_the_token(kind):
    result = subprocess.run([*command_of(kind), "--help"], capture_output=True, text=True,
                            timeout=10)
    text = " ".join(result.stdout.split())
    assert "--control-remote" in text
    assert "the token written to the file the \"Control token:\" start line names" in text


def test_no_runtime_folder(tmp_path, kind):
    env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
    s = Served(tmp_path, "--com1", "none", "--com2", "none", "--int", "none", env=env,
               kind=kind, control=False)
    try:
        assert s.control is None
    finally:
        assert s.stop() == 0
    assert "Control:" not in s.proc.stdout.read()
    assert f"{s.program}: no control link: XDG_RUNTIME_DIR is not set" in s.proc.stderr.read()


def test_scenario_runs_have_none_unless_given(tmp_path):
    scenario = tmp_path / "s.yaml"
    scenario.write_text("steps:\n  - expect: {lamp: {online: on}, within: 5s}\n")
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path))
    plain = subprocess.run([RUNNER, str(scenario)], capture_output=True, text=True, env=env)
    assert plain.returncode == 0 and "Control:" not in plain.stdout
    given = subprocess.run([RUNNER, "--control", f"unix:{tmp_path}/c", str(scenario)],
                           capture_output=True, text=True, env=env)
    assert given.returncode == 0
    assert f"Control: unix:{tmp_path}/c" in given.stdout
    assert not (tmp_path / "c").exists()


def command_of(kind):
    return [RUNNER, "--serve"] if kind == "serve" else [PROGRAMS[kind]]


@pytest.mark.parametrize("args", [["carrier-pigeon"], ["unix:"], ["tcp:99999"], ["tcp:1,raw"],
                                  ["none", "--control", "none"]],
                         ids=["unknown", "no path", "port out of range", "raw", "twice"])
def test_bad_control_option(kind, args):
    result = subprocess.run([*command_of(kind), "--control", *args], capture_output=True,
                            text=True, timeout=10)
    assert result.returncode == 2
    program = "emulator-run" if kind == "serve" else "emulator"
    assert result.stderr.startswith(f"{program}: --control: ")
    assert len(result.stderr.splitlines()) == 1


def test_existing_file_is_not_replaced(tmp_path, kind):
    taken = tmp_path / "taken"
    taken.write_text("mine")
    result = subprocess.run([*command_of(kind), *PORTS, "--control", f"unix:{taken}"],
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 2 and "the path exists" in result.stderr
    assert taken.read_text() == "mine"


def unix_socket(path, listen=None):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    if listen is not None:
        s.listen(listen)
    return s


def dead_socket(path):
    unix_socket(path).close()


def full_socket(path):
    # A program that listens and takes nobody in: once its queue is full, a connection waits.
    server = unix_socket(path, 0)
    waiting = []
    while True:
        c = socket.socket(socket.AF_UNIX)
        c.setblocking(False)
        try:
            c.connect(str(path))
        except BlockingIOError:
            c.close()
            break
        waiting.append(c)
    return server, waiting


def device(path):
    if os.geteuid() != 0:
        pytest.skip("making a device takes root")
    os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))


def link_to_dead_socket(path):
    dead_socket(path.with_name("real"))
    path.symlink_to(path.with_name("real"))


# What may be at the path: (what makes it, the message, or None where it is replaced).
AT_THE_PATH = {
    "a socket nobody listens on": (dead_socket, None),
    "a socket a program listens on": (lambda p: unix_socket(p, 5),
                                      "another program listens there"),
    "a socket slow to take connections": (full_socket, "another program listens there"),
    "a FIFO": (os.mkfifo, "the path exists and is a FIFO, not a socket"),
    "a device": (device, "the path exists and is a device, not a socket"),
    "a folder": (lambda p: p.mkdir(), "the path exists and is a folder, not a socket"),
    "a link to a dead socket": (link_to_dead_socket,
                                "the path exists and is a symbolic link, not a socket"),
}


@pytest.mark.parametrize("make,message", AT_THE_PATH.values(), ids=AT_THE_PATH.keys())
def test_only_a_dead_socket_is_replaced(tmp_path, kind, make, message):
    where = tmp_path / "c"
    kept = make(where)
    before = where.lstat()
    if message is None:
        s = Served(tmp_path, *PORTS, "--control", f"unix:{where}", kind=kind)
        try:
            assert s.path == where and stat.S_ISSOCK(where.lstat().st_mode)
            # The program's own: private, where the one before was not.
            assert stat.S_IMODE(before.st_mode) != 0o600
            assert stat.S_IMODE(where.lstat().st_mode) == 0o600
            assert s.client().ok("state")["tick"] >= 0
        finally:
            assert s.stop() == 0
        return
    result = subprocess.run([*command_of(kind), *PORTS, "--control", f"unix:{where}"],
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert result.stderr.strip().endswith(f"--control unix:{where}: {message}")
    after = where.lstat()
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    del kept


def test_relative_socket_path(tmp_path, kind):
    # Relative to the current folder, as a path reads.
    s = Served(tmp_path, *PORTS, "--control", "unix:rel.sock", kind=kind, cwd=tmp_path)
    try:
        assert s.control == f"unix:{tmp_path}/rel.sock"
        assert stat.S_ISSOCK((tmp_path / "rel.sock").lstat().st_mode)
        assert s.client().ok("state")["tick"] >= 0
    finally:
        assert s.stop() == 0
    assert not (tmp_path / "rel.sock").exists()


@pytest.mark.parametrize("length", [106, 107])
def test_socket_path_limit(tmp_path, kind, length):
    # A socket's path holds at most 106 bytes here: one more is refused with that said.
    room = length - len(str(tmp_path)) - 1
    assert room > 0
    where = tmp_path / ("s" * room)
    assert len(str(where)) == length
    if length == 106:
        s = Served(tmp_path, *PORTS, "--control", f"unix:{where}", kind=kind)
        try:
            assert s.path == where
            assert s.client().ok("state")["tick"] >= 0
        finally:
            assert s.stop() == 0
        assert not where.exists()
        return
    result = subprocess.run([*command_of(kind), *PORTS, "--control", f"unix:{where}"],
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert result.stderr.strip().endswith(
        f"--control unix:{where}: the path has 107 bytes, a socket's at most 106")


def test_default_socket_path_too_long(tmp_path, kind):
    # The default link the user did not ask for: a notice, and the program runs without it.
    runtime = tmp_path / ("r" * 80)
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    s = Served(tmp_path, *PORTS, env=env, kind=kind, control=False)
    try:
        assert s.control is None
        assert re.search(r"\(linked as .*/com1\)", s.lines[0])
    finally:
        assert s.stop() == 0
    assert "Control:" not in s.proc.stdout.read()
    notice = s.proc.stderr.read()
    assert f"{s.program}: no control link: {runtime}/tavrik-terminal/control: the path has" \
        in notice
