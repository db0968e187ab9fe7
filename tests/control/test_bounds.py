"""The control link under large and many requests: the size of one request bounded before it
is read (keys, elements, nesting, values) with bounded error lists, the parts of one
expectation, replies that wait for a client that reads slowly (and only a client that does
not read dropped), the lines a reply holds, and the work of all clients sharing one bound per
tick so that the terminal keeps ticking. Runs emulator-run --serve with the real library, and
the window program where EMULATOR names it (the screenshot case; CTest runs it under Xvfb as
x11.control.bounds).

    EMULATOR_RUN=build/runner/emulator-run python3 -m pytest tests/control/test_bounds.py
"""
import json
import pathlib
import re
import socket
import threading
import time

import pytest

from controlclient import PROGRAMS, Served

MIB = 1024 * 1024
PORTS = ("--com1", "pty", "--com2", "none", "--int", "none")
# The bounds as docs/control.md states them.
DEPTH, KEYS, ELEMENTS, VALUES, PROBLEMS, PARTS = 8, 64, 256, 4096, 10, 32


@pytest.fixture
def served(tmp_path):
    s = Served(tmp_path, *PORTS)
    yield s
    s.stop()


@pytest.fixture
def client(served):
    c = served.client()
    c.ok("expect", lamp={"online": "on"}, within="5s")
    yield c
    c.close()


def resident_kib(served):
    status = pathlib.Path(f"/proc/{served.proc.pid}/status").read_text()
    return int(re.search(r"VmRSS:\s+(\d+)", status).group(1))


def extra_keys(count):
    """A state request with count more keys than id and do."""
    return {"id": 1, "do": "state", **{f"k{i:05}": 0 for i in range(count)}}


def nested(depth):
    """A state request whose x is lists within lists, the request itself at depth 1."""
    value = 0
    for _ in range(depth - 1):
        value = [value]
    return {"id": 1, "do": "state", "x": value}


def values(count):
    """A state request of exactly count values: itself, id, do, x and y, x's lists of 255
    numbers each, and y's numbers."""
    lists, last = divmod(count - 5, ELEMENTS)
    x = [[0] * (ELEMENTS - 1) for _ in range(lists)]
    return {"id": 1, "do": "state", "x": x, "y": [0] * last}


def events(count):
    return {"id": 1, "do": "subscribe", "events": ["lamp"] * count}


def count_values(value):
    if isinstance(value, dict):
        return 1 + sum(count_values(v) for v in value.values())
    if isinstance(value, list):
        return 1 + sum(count_values(v) for v in value)
    return 1


# Each bound at, just under and just over it: (request, the error code or None for ok, the
# problems an invalid_argument lists beyond the first ten).
BOUNDS = {
    "keys under": (extra_keys(KEYS - 3), "invalid_argument", KEYS - 3 - PROBLEMS),
    "keys at": (extra_keys(KEYS - 2), "invalid_argument", KEYS - 2 - PROBLEMS),
    "keys over": (extra_keys(KEYS - 1), "request_too_large", None),
    "elements under": (events(ELEMENTS - 1), None, None),
    "elements at": (events(ELEMENTS), None, None),
    "elements over": (events(ELEMENTS + 1), "request_too_large", None),
    "depth under": (nested(DEPTH - 1), "invalid_argument", None),
    "depth at": (nested(DEPTH), "invalid_argument", None),
    "depth over": (nested(DEPTH + 1), "request_too_large", None),
    "values under": (values(VALUES - 1), "invalid_argument", None),
    "values at": (values(VALUES), "invalid_argument", None),
    "values over": (values(VALUES + 1), "request_too_large", None),
}


def test_the_table_is_at_the_bounds():
    assert len(BOUNDS["keys at"][0]) == KEYS
    assert count_values(BOUNDS["values at"][0]) == VALUES
    assert count_values(BOUNDS["values over"][0]) == VALUES + 1
    assert count_values(BOUNDS["values under"][0]) == VALUES - 1


@pytest.mark.parametrize("request_,code,more", BOUNDS.values(), ids=BOUNDS.keys())
def test_request_bounds(client, request_, code, more):
    client.send_line(json.dumps(request_).encode())
    answer = client.reply()
    if code is None:
        assert "ok" in answer, answer
        return
    assert answer["error"]["code"] == code, answer
    message = answer["error"]["message"]
    if code == "request_too_large":
        # Not read: no id, whatever the request held.
        assert answer["id"] is None
        assert len(message) < 200
    else:
        assert answer["id"] == 1
    if more is not None:
        assert message.count("unknown key") == PROBLEMS
        assert message.endswith(f"; … and {more} more")
    # The connection stays.
    assert client.ok("state")["online"] is True


ALPHABET = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-"


def key(i):
    return bytes(ALPHABET[i // 64 ** k % 64] for k in range(3))


LARGE = {
    # 131,068 distinct keys of three characters: as many as a line under the limit holds.
    "wide object": lambda: b'{"id":1,"do":"state",' +
    b",".join(b'"%s":0' % key(i) for i in range(131068)) + b"}",
    "long list": lambda: b'{"id":1,"do":"subscribe","events":[' +
    b",".join([b'"x"'] * 200000) + b"]}",
}


@pytest.mark.parametrize("make", LARGE.values(), ids=LARGE.keys())
def test_large_request_answered_at_once(served, client, make):
    # Answered before a deadline well beyond what its bound costs, while another client is
    # answered too; the message says which bound.
    line = make()
    assert len(line) < MIB
    other = served.client()
    start = time.monotonic()
    client.send_line(line)
    assert other.ok("state")["online"] is True
    answer = client.reply()
    assert time.monotonic() - start < 5
    assert answer["error"]["code"] == "request_too_large"
    assert re.search(r"more than (64|256)$", answer["error"]["message"]), answer


def expectation(parts):
    """An expect request's arguments with this many parts, each holding now: the lamps, the
    cursor and display matchers."""
    args = {"lamp": {"online": "on", "out1": "off", "out2": "off", "out3": "off",
                     "out4": "off", "relay1": "off", "relay2": "off"},
            "cursor": {"shown": True}}
    args["display"] = [{"contains": ""}] * (parts - 8)
    return args


@pytest.mark.parametrize("parts,holds", [(PARTS - 1, True), (PARTS, True), (PARTS + 1, False)])
def test_expectation_parts(client, parts, holds):
    answer = client.call("expect", **expectation(parts))
    if holds:
        assert "ok" in answer, answer
        return
    assert answer["error"]["code"] == "invalid_argument"
    assert answer["error"]["message"] == (
        f"expect: {parts} parts, more than the {PARTS} an expectation may have (display "
        "matchers, lamps, ports and the cursor)")


def test_pipelined_requests_are_all_answered(served, client):
    # Far more replies than a client may leave unread, sent at once by a client that reads
    # all the time: every one comes, in order.
    count = 30000
    lines = b"".join(b'{"id": %d, "do": "state"}\n' % i for i in range(count))
    sender = threading.Thread(target=client.sock.sendall, args=(lines,))
    sender.start()
    ids = [client.reply()["id"] for _ in range(count)]
    sender.join(30)
    assert ids == list(range(count))
    assert client.ok("state")["online"] is True


def test_requests_wait_for_a_client_that_reads_late(served, client):
    # A client that sends many requests and reads nothing for a while is not dropped: its
    # requests wait until it reads, then every reply comes.
    count = 20000
    lines = b"".join(b'{"id": %d, "do": "state"}\n' % i for i in range(count))
    sender = threading.Thread(target=client.sock.sendall, args=(lines,))
    sender.start()
    # The server stops reading once its replies wait unsent: the sender blocks.
    time.sleep(2)
    assert sender.is_alive()
    other = served.client()
    assert other.ok("state")["online"] is True
    assert resident_kib(served) < 200 * 1024
    ids = [client.reply()["id"] for _ in range(count)]
    sender.join(30)
    assert ids == list(range(count))
    served.stop()
    assert "control client dropped" not in served.proc.stderr.read()


def test_a_client_that_never_reads_is_dropped(served, client):
    # Events pile up for a subscriber that reads nothing: past 4 MiB it is dropped, with a
    # notice; the terminal and the other client go on.
    lazy = served.client()
    lazy.ok("subscribe", events=["port"])
    text = "x" * 1900
    for _ in range(6 * MIB // len(text)):
        client.ok("send", port="int", text=text)
    lazy.sock.settimeout(10)
    with pytest.raises((EOFError, ConnectionResetError)):
        while True:
            lazy.read()
    assert resident_kib(served) < 200 * 1024
    assert client.ok("expect", lamp={"online": "on"})
    served.stop()
    assert "control client dropped: more than 4194304 bytes of replies and events unread" \
        in served.proc.stderr.read()


def test_lines_reply_is_bounded(client):
    # Received lines of control characters, which JSON writes six bytes each: one lines reply
    # holds at most 262,144 characters of text, and the next ones the rest.
    count = 400
    text = "\x01" * 1900
    for _ in range(count):
        client.ok("send", port="int", text=text)
    since = 0
    got = 0
    replies = 0
    while got < count:
        reply = client.ok("lines", port="int", direction="rx", since_rx=since)
        texts = [line["text"] for line in reply["lines"]]
        assert texts and all(t == text for t in texts)
        assert sum(map(len, texts)) <= 262144
        got += len(texts)
        since = reply["next_rx"]
        replies += 1
    assert got == count and replies > 1


def test_a_reply_over_its_bound_is_an_error(client):
    # A lines reply at its bound in characters of control characters (six bytes each in
    # JSON) with an id of 700,000 characters echoed: over 2 MiB, so an error in its place,
    # without the id that made it too large; the connection stays.
    text = "\x01" * 1900
    for _ in range(150):
        client.ok("send", port="int", text=text)
    client.send_line(json.dumps({"id": "x" * 700000, "do": "lines", "port": "int",
                                 "direction": "rx"}).encode())
    answer = client.reply()
    assert answer["id"] is None
    assert answer["error"]["code"] == "reply_too_large"
    assert re.fullmatch(r"the reply would have \d+ bytes, more than the 2097152 a reply may "
                        r"have", answer["error"]["message"])
    # Under the bound it is the reply itself.
    client.send_line(json.dumps({"id": "x" * 100000, "do": "lines", "port": "int",
                                 "direction": "rx"}).encode())
    assert len(client.reply()["ok"]["lines"]) > 100


def ticks_per_second(client, seconds=2.0):
    first = client.ok("state")
    time.sleep(seconds)
    last = client.ok("state")
    return (last["tick"] - first["tick"]) * 1000 / max(1, last["time"] - first["time"])


def test_expectations_of_many_clients_share_one_bound(tmp_path):
    # 30 clients wait for a pattern that costs about 15 ms per 1,900-character line while a
    # host on Com2 sends such lines as fast as the terminal echoes them: the terminal keeps
    # ticking (without a shared bound, 2 or 3 ticks a second).
    s = Served(tmp_path, "--com1", "none", "--com2", "tcp:0", "--int", "none")
    stop = threading.Event()
    try:
        client = s.client()
        client.ok("expect", lamp={"online": "on"}, within="5s")
        waiters = [s.client() for _ in range(30)]
        for w in waiters:
            w.send_line(json.dumps({"id": 1, "do": "expect", "within": "60s",
                                    "port": {"com2": {"matches": "(?:[ab]{1,30}){1,30}c"}}})
                        .encode())
        port = int(re.search(r":(\d+)", s.lines[1]).group(1))
        host = socket.create_connection(("127.0.0.1", port), timeout=10)
        line = "".join("ab"[i % 2 if i % 3 else 0] for i in range(1900)).encode() + b"\r\n"

        def feed():
            while not stop.is_set():
                host.sendall(line * 4)
                host.recv(1 << 16)

        thread = threading.Thread(target=feed)
        thread.start()
        time.sleep(1)
        rate = ticks_per_second(client)
        stop.set()
        thread.join(30)
        host.close()
        assert rate > 150, f"{rate:.1f} ticks a second"
        # The load was there: lines came that cost the waiters seconds of work each.
        assert client.ok("lines", port="com2")["next"] >= 10
    finally:
        stop.set()
        s.stop()


def test_screenshots_share_the_bound(tmp_path):
    if PROGRAMS["panel"] is None:
        pytest.skip("EMULATOR does not name the window program")
    s = Served(tmp_path, *PORTS, kind="panel")
    try:
        client = s.client()
        client.ok("expect", lamp={"online": "on"}, within="5s")
        takers = [s.client() for _ in range(4)]
        stop = threading.Event()

        def take(c):
            while not stop.is_set():
                c.ok("screenshot")

        threads = [threading.Thread(target=take, args=(c,)) for c in takers]
        for t in threads:
            t.start()
        try:
            time.sleep(1)
            rate = ticks_per_second(client)
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        assert rate > 150, f"{rate:.1f} ticks a second"
    finally:
        s.stop()
