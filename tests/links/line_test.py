"""Line conditions through the whole program, with real clients: emulator-run --serve with a
TCP client or pyserial on a pseudo-terminal on Com1, the conditions given with the link or
changed over the control link (the Python client's line()), and a scenario's line step.

Pace and delay are measured as ratios to the configured values, over transfers long enough
that a tick or a loaded machine's scheduling does not decide them.

    PYTHONPATH=python TAVRIK_RUN=build/runner/emulator-run python3 -m pytest tests/links/line_test.py
"""
import os
import pathlib
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

import pytest
import serial

import tavrik

RUN = os.environ["TAVRIK_RUN"]
ANSWER = b"OK VERSION 1.0\r\n"


def tcp_port(term, port="com1"):
    return int(re.search(r"TCP [0-9.]+:(\d+)", term.line(port)["link"]).group(1))


def connect(term, port="com1"):
    s = socket.create_connection(("127.0.0.1", tcp_port(term, port)), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Served once the link has taken the client.
    deadline = time.monotonic() + 10
    while not term.line(port)["connected"]:
        assert time.monotonic() < deadline, "the link never took the client"
        time.sleep(0.01)
    return s


def read_exactly(s, count, timeout=30):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = s.recv(min(65536, count - len(data)))
        if not chunk:
            break
        data += chunk
    return data


def recorded(folder, pattern, port="com1"):
    text = (pathlib.Path(folder) / f"{port}.log").read_text(encoding="utf-8")
    return [m.group(1) if len(m.groups()) == 1 else m.groups()
            for m in re.finditer(pattern, text, re.M)]


@pytest.mark.parametrize("client", ["tcp", "pty"])
def test_paced_answers_reach_the_host_at_the_line_rate(tmp_path, client):
    # 9600 baud, 8N1: 960 bytes a second to the host; the host's questions go at once.
    link = "tcp:0,tx.baud=9600" if client == "tcp" else "pty,tx.baud=9600"
    with tavrik.serve(links={"com1": link, "com2": "none", "int": "none"}) as term:
        count = 240
        if client == "tcp":
            s = connect(term)
            write, read = s.sendall, lambda n: read_exactly(s, n)
        else:
            s = serial.Serial(term.port_path("com1"), timeout=30)
            write, read = s.write, s.read
        try:
            write(b"VERSION?\r\n" * count)
            first = read(len(ANSWER))
            started = time.monotonic()
            rest = read(len(ANSWER) * (count - 1))
            elapsed = time.monotonic() - started
        finally:
            s.close()
        assert first + rest == ANSWER * count
        rate = len(rest) / elapsed
        assert 0.95 <= rate / 960 <= 1.02, rate
        assert term.line("com1")["tx"]["delivered"] == len(ANSWER) * count


def test_paced_questions_reach_the_terminal_at_the_line_rate():
    # 2400 baud from the host: 240 bytes a second; the answers go back at once.
    with tavrik.serve(links={"com1": "tcp:0,rx.baud=2400", "com2": "none",
                             "int": "none"}) as term:
        count = 60
        s = connect(term)
        try:
            s.sendall(b"VERSION?\r\n" * count)
            first = read_exactly(s, len(ANSWER))
            started = time.monotonic()
            rest = read_exactly(s, len(ANSWER) * (count - 1))
            elapsed = time.monotonic() - started
        finally:
            s.close()
        assert first + rest == ANSWER * count
        # Each answer follows its question's last byte: count - 1 questions of 10 bytes.
        rate = 10 * (count - 1) / elapsed
        assert 0.95 <= rate / 240 <= 1.03, rate


def test_delay_round_trip_as_configured():
    with tavrik.serve(links={"com1": "tcp:0,delay=100ms", "com2": "none",
                             "int": "none"}) as term:
        s = connect(term)
        times = []
        try:
            for _ in range(15):
                started = time.monotonic()
                s.sendall(b"VERSION?\r\n")
                assert read_exactly(s, len(ANSWER)) == ANSWER
                times.append(time.monotonic() - started)
        finally:
            s.close()
        # There and back: twice the delay, and a few ticks.
        ratio = statistics.median(times) / 0.2
        assert 1.0 <= ratio <= 1.15, times


def test_conditions_changed_mid_run_take_effect_at_once():
    with tavrik.serve(links={"com1": "tcp:0", "com2": "none", "int": "none"}) as term:
        s = connect(term)

        def round_trip():
            started = time.monotonic()
            s.sendall(b"VERSION?\r\n")
            assert read_exactly(s, len(ANSWER)) == ANSWER
            return time.monotonic() - started

        try:
            assert round_trip() < 0.2
            state = term.line("com1", set={"tx.delay": 0.4})
            assert state["conditions"] == "tx.delay=400ms"
            assert 0.4 <= round_trip() < 0.6
            state = term.line("com1", change={"rx.delay": "200ms"})
            assert state["conditions"] == "rx.delay=200ms,tx.delay=400ms"
            assert 0.6 <= round_trip() < 0.8
            assert term.line("com1", clear=True)["conditions"] == ""
            assert round_trip() < 0.2
        finally:
            s.close()


def host_sends(term, data):
    s = connect(term)
    try:
        s.sendall(data)
        deadline = time.monotonic() + 10
        while term.line("com1")["rx"]["bytes"] < len(data):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(0.1)
    finally:
        s.close()


def test_seeded_loss_falls_on_the_same_bytes_in_two_runs(tmp_path):
    data = b"".join(b"OUT %d ON\r\n" % (1 + i % 4) for i in range(120))
    runs = []
    for run in range(2):
        record = tmp_path / f"run{run}"
        with tavrik.serve(links={"com1": "tcp:0,rx.loss=0.03,seed=11", "com2": "none",
                                 "int": "none"}, record=record) as term:
            assert term.line("com1")["seed"] == "11"
            host_sends(term, data)
            received = [line["text"] for line in term.lines("com1", direction="rx")]
            counts = term.line("com1")["rx"]
        marks = recorded(record, r" ! line rx byte (\d+) lost: 0x([0-9A-F]{2})")
        runs.append((received, marks, counts))
        assert len(marks) == counts["lost"] > 0
        # Each mark names the byte the host sent at that place.
        for position, byte in marks:
            assert data[int(position) - 1] == int(byte, 16)
        assert counts["delivered"] + counts["lost"] == len(data)
    assert runs[0] == runs[1]


def test_flipped_bits_are_recorded_before_and_after(tmp_path):
    record = tmp_path / "record"
    with tavrik.serve(links={"com1": "tcp:0,tx.damage=1,seed=5", "com2": "none",
                             "int": "none"}, record=record) as term:
        s = connect(term)
        try:
            s.sendall(b"VERSION?\r\n")
            got = read_exactly(s, len(ANSWER))
        finally:
            s.close()
        assert term.line("com1")["tx"]["damaged"] == len(ANSWER)
    marks = recorded(record, r" ! line tx byte (\d+) damaged: 0x([0-9A-F]{2})(?: '.')? -> "
                             r"0x([0-9A-F]{2})(?: '.')? \(bit (\d)\)$")
    assert [int(m[0]) for m in marks] == list(range(1, len(ANSWER) + 1))
    for (position, before, after, bit), sent, arrived in zip(marks, ANSWER, got):
        assert int(before, 16) == sent and int(after, 16) == arrived
        assert sent ^ arrived == 1 << int(bit)
    # The terminal's own text, as it sent it, is in the recording too.
    assert recorded(record, r" < (OK VERSION 1\.0)$") == ["OK VERSION 1.0"]


def test_hangup_closes_a_tcp_client_and_the_next_is_served():
    with tavrik.serve(links={"com1": "tcp:0", "com2": "none", "int": "none"}) as term:
        s = connect(term)
        state = term.line("com1", hangup=True)
        assert state["hangups"] == 1 and not state["connected"]
        s.settimeout(10)
        try:
            assert s.recv(100) == b""
        except ConnectionResetError:
            pass
        s.close()
        again = connect(term)
        try:
            again.sendall(b"VERSION?\r\n")
            assert read_exactly(again, len(ANSWER)) == ANSWER
        finally:
            again.close()


def test_hangup_of_a_pseudo_terminal_and_the_stable_path_serves_the_next():
    with tavrik.serve(links={"com1": "pty", "com2": "none", "int": "none"}) as term:
        path = term.port_path("com1")
        before = os.path.realpath(path)
        with serial.Serial(path, timeout=5) as port:
            port.write(b"VERSION?\r\n")
            assert port.read_until(b"\r\n") == ANSWER
            term.line("com1", hangup=True)
            # pyserial sees the line drop: a read that ends with no data.
            with pytest.raises(serial.SerialException):
                port.read(1)
        assert os.path.realpath(path) != before
        assert term.line("com1")["link"].startswith(os.path.realpath(path))
        # A new client of the control link is greeted with the link as it is now.
        with tavrik.Terminal(term.path) as other:
            assert other.greeting["ports"]["com1"].startswith(os.path.realpath(path))
        with serial.Serial(path, timeout=5) as port:
            port.write(b"VERSION?\r\n")
            assert port.read_until(b"\r\n") == ANSWER


def test_slices_arrive_in_their_size():
    with tavrik.serve(links={"com1": "tcp:0,tx.slice=4,tx.gap=100ms", "com2": "none",
                             "int": "none"}) as term:
        s = connect(term)
        pieces = []
        try:
            s.sendall(b"VERSION?\r\n")
            s.settimeout(10)
            while sum(map(len, pieces)) < len(ANSWER):
                pieces.append(s.recv(100))
        finally:
            s.close()
        assert b"".join(pieces) == ANSWER
        assert [len(p) for p in pieces] == [4, 4, 4, 4]


@pytest.mark.parametrize("change,message", [
    ({"set": {"baud": 0}}, "line condition baud=0: expected a whole number"),
    ({"set": {"loss": 1.5}}, "line condition loss=1.5"),
    ({"change": {"delay": 61}}, "line condition delay=61.000000s"),
    ({"set": {"speed": 9600}}, 'unknown line condition "speed=9600"'),
    ({"set": {"baud": 1200, "rx.seed": 3}}, "seed belongs to the whole link"),
])
def test_a_bad_condition_changes_nothing(change, message):
    with tavrik.serve(links={"com1": "tcp:0,baud=300", "com2": "none", "int": "none"}) as term:
        with pytest.raises(tavrik.ProtocolError) as error:
            term.line("com1", **change)
        assert error.value.code == "invalid_argument"
        assert message in error.value.message
        assert term.line("com1")["conditions"] == "baud=300"


def test_a_port_without_a_link_and_the_list_of_every_port():
    with tavrik.serve(links={"com1": "tcp:0,tx.loss=0.5,seed=3", "com2": "none",
                             "int": "none"}) as term:
        with pytest.raises(tavrik.ProtocolError) as error:
            term.line("com2", hangup=True)
        assert error.value.code == "unavailable"
        assert "com2 has no link" in error.value.message
        every = term.line()
        assert sorted(every) == ["com1", "com2", "int"]
        assert every["com1"]["conditions"] == "tx.loss=0.5,seed=3"
        assert every["com2"]["link"] == "" and every["com2"]["conditions"] == ""


@pytest.mark.parametrize("link,message", [
    ("tcp:0,baud=0", "line condition baud=0: expected a whole number of bits per second"),
    ("tcp:0,loss=2", "line condition loss=2: expected a probability from 0 to 1"),
    ("tcp:0,delay=61s", "line condition delay=61s: expected a duration from 0 to 60s"),
    ("tcp:0,color=red", 'unknown line condition "color=red"'),
    ("none,baud=9600", "none takes no line conditions"),
])
def test_a_bad_condition_at_start_is_exit_status_2(link, message):
    run = subprocess.run([RUN, "--serve", "--com1", link], capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 2
    assert message in run.stderr
    assert run.stderr.count("\n") == 1
    assert run.stdout == ""


def test_a_chosen_seed_is_printed_and_repeats_the_run():
    run = subprocess.Popen([RUN, "--serve", "--control", "none", "--com1", "tcp:0,loss=0.1"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = run.stdout.readline()
    finally:
        run.terminate()
        run.communicate(timeout=30)
    seed = re.search(r", line loss=0\.1,seed=(\d+)$", line.rstrip("\n"))
    assert seed, line
    # The printed link, given back, has the same seed.
    with tavrik.serve(links={"com1": f"tcp:0,loss=0.1,seed={seed.group(1)}"}) as term:
        assert term.line("com1")["seed"] == seed.group(1)


HOST = r"""
import socket, sys, time
port = int(sys.argv[1])
# Asks on connecting; after a drop, connects again and asks again; ends after two answers.
answers = 0
while answers < 2:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        time.sleep(0.05)
        continue
    s.sendall(b"VERSION?\r\n")
    got = b""
    while not got.endswith(b"\r\n"):
        chunk = s.recv(100)
        if not chunk:
            break
        got += chunk
    if got == b"OK VERSION 1.0\r\n":
        answers += 1
        print("answered", flush=True)
        # Stays on the line until the terminal drops it.
        while s.recv(100):
            pass
    s.close()
"""


def test_a_scenario_drops_the_line_and_expects_the_host_back(tmp_path):
    scenario = tmp_path / "reconnect.yaml"
    scenario.write_text(
        "timeout: 60s\n"
        "steps:\n"
        "  - expect: {port: {com1: {equals: OK VERSION 1.0}}, within: 20s}\n"
        "  - line: {port: com1, set: {delay: 20ms, seed: 4}}\n"
        "  - line: {port: com1, hangup: true}\n"
        "  - expect: {port: {com1: {equals: OK VERSION 1.0}}, within: 20s}\n"
        "  - line: {port: com1, clear: true}\n"
        # The answer is still on the line (20 ms): the scenario waits for it to arrive.
        "  - wait: 300ms\n")
    record = tmp_path / "record"
    run = subprocess.Popen([RUN, "--com1", "tcp:0", "--record", str(record), str(scenario)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    host = None
    try:
        for line in run.stdout:
            if line.startswith("Com1: TCP"):
                port = int(re.search(r":(\d+)$", line.strip()).group(1))
                host = subprocess.Popen([sys.executable, "-c", HOST, str(port)],
                                        stdout=subprocess.PIPE, text=True)
                break
        out, err = run.communicate(timeout=90)
        assert run.returncode == 0, out + err
        assert "PASS" in out
        assert host.communicate(timeout=30)[0] == "answered\nanswered\n"
    finally:
        for p in (run, host):
            if p and p.poll() is None:
                p.kill()
                p.wait()
    assert f"line hung up (line step, {scenario}:5)" in err
    assert recorded(record, r" ! line (set: delay=20ms,seed=4|hung up \(line step.*|cleared)$") == [
        "set: delay=20ms,seed=4", f"hung up (line step, {scenario}:5)", "cleared"]


def test_a_line_step_without_a_link_fails_the_scenario(tmp_path):
    scenario = tmp_path / "nolink.yaml"
    scenario.write_text("steps:\n  - line: {port: com2, set: {baud: 1200}}\n")
    run = subprocess.run([RUN, str(scenario)], capture_output=True, text=True, timeout=30)
    assert run.returncode == 1
    assert f"FAIL {scenario}:2" in run.stdout
    assert "line: com2 has no link: start the program with --com2 LINK" in run.stdout


def test_the_file_check_reads_a_line_step(tmp_path):
    good = tmp_path / "good.yaml"
    good.write_text("steps:\n  - line: {port: com1, set: {baud: 1200, rx.loss: 1e-3}}\n"
                    "  - line: {port: com1, hangup: true}\n")
    bad = tmp_path / "bad.yaml"
    bad.write_text("steps:\n  - line: {port: com1, change: {baud: 0}}\n")
    run = subprocess.run([RUN, "--check", str(good), str(bad)], capture_output=True,
                         text=True, timeout=30)
    assert run.returncode == 2
    assert run.stderr == (f"{bad}:2:33: change: line condition baud=0: expected a whole number "
                          "of bits per second from 1 to 4000000\n")
    assert run.stdout == "2 scenario files checked: 1 valid, 1 invalid\n"


SCHEMA = os.environ.get("CONTROL_SCHEMA")


@pytest.mark.skipif(SCHEMA is None, reason="CONTROL_SCHEMA names the control link's schema")
def test_line_requests_and_replies_in_the_control_schema():
    import json
    import jsonschema

    definitions = json.loads(pathlib.Path(SCHEMA).read_text(encoding="utf-8"))["definitions"]

    def errors(definition, instance):
        validator = jsonschema.Draft7Validator({"definitions": definitions,
                                                "$ref": f"#/definitions/{definition}"})
        return [e.message for e in validator.iter_errors(instance)]

    accepted = [{}, {"port": "com1"}, {"port": "com1", "set": {"baud": 1200, "delay": "5ms"}},
                {"port": "com1", "change": {"rx.loss": 0.5, "tx.delay": 0.01, "seed": "3"}},
                {"port": "com1", "clear": True}, {"port": "com1", "hangup": True}]
    with tavrik.serve(links={"com1": "tcp:0", "com2": "none", "int": "none"}) as term:
        for args in accepted:
            request = {"id": 1, "do": "line", **args}
            assert errors("line.request", request) == [], request
            reply = {"id": 1, "ok": term.call("line", **args)}
            assert errors("line.reply", reply) == [], reply
    # What the link refuses as no line request at all, the schema refuses too.
    for args in [{"set": {"baud": 1}}, {"port": "com1", "clear": True, "hangup": True},
                 {"port": "com1", "set": {"speed": 1}}, {"port": "com1", "zzz": 1},
                 {"port": "com1", "clear": False}]:
        assert errors("line.request", {"do": "line", **args}), args
