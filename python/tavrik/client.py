"""A client of the terminal's control link: one connection, synchronous calls."""
from __future__ import annotations

import base64
import collections
import json
import re
import socket
import time
from typing import Any, Callable, Iterator, Mapping

# Replies and events larger than this are not expected; a longer line is a protocol error.
MAX_LINE = 64 * 1024 * 1024

# The most lines one reply to `lines` holds (docs/control.md); a full reply may have more after it.
LINES_PER_REPLY = 1000

# How much longer than an expectation's own time the client waits for its reply: the
# terminal decides it on its ticks, which a loaded machine can make late.
EXPECT_MARGIN = 10.0


class ProtocolError(Exception):
    """The terminal answered a request with an error (or broke the protocol)."""

    def __init__(self, code: str, message: str, request: Mapping[str, Any] | None = None):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.request = dict(request or {})


class NoReply(ProtocolError, TimeoutError):
    """The terminal did not answer a request in time. The reply may still come, so the
    connection is out of step: it is closed, and the Terminal refuses further calls."""


class ExpectationFailed(AssertionError):
    """An expectation did not hold within its time; str() is the terminal's failure report."""

    def __init__(self, report: str):
        super().__init__(report)
        self.report = report


def _duration(value: float | int | str | None) -> str | None:
    """Seconds (a number) or a duration text ("250ms", "2s") as the protocol takes it."""
    if value is None or isinstance(value, str):
        return value
    return f"{round(float(value) * 1000)}ms"


_DURATION = re.compile(r"^\s*([0-9]+(?:\.[0-9]+)?)\s*(ms|s|m)\s*$")


def _seconds(value: float | int | str | None) -> float | None:
    """A duration in seconds, as the terminal reads it; None for one it would refuse."""
    if value is None:
        return 1.0  # the protocol's default for within
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if not isinstance(value, str):
        return None
    match = _DURATION.match(value)
    if match is None:
        return None
    return float(match.group(1)) * {"ms": 0.001, "s": 1.0, "m": 60.0}[match.group(2)]


def _on_off(value: Any) -> Any:
    if isinstance(value, bool):
        return "on" if value else "off"
    return value


# A token file larger than this is not one.
MAX_TOKEN_FILE = 4096


def _read_token(token_file: str) -> str:
    """The token in the file a TCP control link's "Control token:" start line names."""
    with open(token_file, "rb") as file:
        data = file.read(MAX_TOKEN_FILE + 1)
    if len(data) > MAX_TOKEN_FILE:
        raise ProtocolError("unauthorized", f"{token_file} is too large to hold a token")
    return data.decode("ascii", "replace").strip()


class Terminal:
    """A connection to a terminal's control link (a Unix socket path or a TCP address).

    A request that gets no reply in time (timeout seconds; an expect its own time and
    EXPECT_MARGIN more) raises NoReply, and a call left by an exception before its reply
    came (KeyboardInterrupt, say) leaves the connection out of step: either way it is closed,
    and later calls raise ProtocolError "closed"; reconnect() opens a new one.

    A client, not the terminal: the terminal runs in the program that hosts the link (the
    window, or emulator-run --serve); the pytest fixture `terminal` is one of these.

    A TCP link asks for its token first: token_file is the file its "Control token:" start
    line names (only its user can read it).
    """

    def __init__(self, path: str | None = None, *, tcp: tuple[str, int] | None = None,
                 timeout: float = 60.0, token_file: str | None = None):
        if (path is None) == (tcp is None):
            raise ValueError("give either a socket path or tcp=(host, port)")
        self.path = path
        self.tcp = tcp
        self.token_file = token_file
        self.timeout = timeout
        # The served program, when serve() started it: how a lost connection is explained.
        self.server: Any = None
        self._ports: dict[str, str] = {}
        self._connect()

    def _connect(self) -> None:
        if self.tcp is not None:
            sock = socket.create_connection(self.tcp, timeout=self.timeout)
        else:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(self.timeout)
            try:
                sock.connect(self.path)
            except BaseException:
                sock.close()
                raise
        self._sock = sock
        self._buffer = bytearray()
        self._scanned = 0  # how much of the buffer is known to hold no line end
        self._events: collections.deque[dict[str, Any]] = collections.deque()
        self._next_id = 0
        self._closed: str | None = None  # why the connection cannot be used, once it cannot
        try:
            first = self._read(time.monotonic() + self.timeout)
        except BaseException:
            self._close("it never greeted")
            raise
        if "greeting" not in first:
            self._close("it refused the connection")
            raise ProtocolError(first.get("error", {}).get("code", "no_greeting"),
                                first.get("error", {}).get("message", str(first)))
        self.greeting: dict[str, Any] = first["greeting"]
        if self.greeting.get("auth") == "token":
            try:
                if self.token_file is None:
                    raise ProtocolError("unauthorized", "this control link needs its token: "
                                        "give token_file=, the file its \"Control token:\" "
                                        "start line names")
                self.call("auth", token=_read_token(self.token_file))
            except BaseException:
                self._close("it was not given its token")
                raise

    # The connection.
    def close(self) -> None:
        self._close("it was closed")

    def reconnect(self) -> None:
        """A new connection to the same link, after this one was closed or dropped. The
        terminal treats it as a new client (no subscriptions; its expectations look at port
        lines from here on)."""
        self._close("it was replaced")
        self._connect()

    @property
    def closed(self) -> bool:
        return self._closed is not None

    def __enter__(self) -> "Terminal":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _close(self, why: str) -> None:
        if self._closed is None:
            self._closed = why
            self._sock.close()

    def _read(self, deadline: float | None) -> dict[str, Any]:
        """The next line from the terminal, waiting until deadline (time.monotonic(); None:
        for ever); raises socket.timeout past it, leaving a part line for the next read."""
        __tracebackhide__ = True
        while True:
            end = self._buffer.find(b"\n", self._scanned)
            if end >= 0:
                break
            self._scanned = len(self._buffer)
            if len(self._buffer) > MAX_LINE:
                self._close("a line from the terminal was too long")
                raise ProtocolError("line_too_long", "a line from the terminal is too long")
            if deadline is None:
                self._sock.settimeout(None)
            else:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise socket.timeout("timed out")
                self._sock.settimeout(remaining)
            chunk = self._sock.recv(1 << 16)
            if not chunk:
                raise ConnectionResetError("the terminal closed the control link")
            self._buffer += chunk
        line = bytes(self._buffer[:end])
        del self._buffer[:end + 1]
        self._scanned = 0
        try:
            message = json.loads(line)
        except ValueError:
            message = None
        if not isinstance(message, dict):
            self._close("the terminal sent a line that is not a JSON object")
            raise ProtocolError("invalid_json", f"not a JSON object from the terminal: {line[:200]!r}")
        return message

    def _lost(self, error: BaseException) -> BaseException:
        """What to raise for a connection the terminal's side ended: the served program's
        end (ServeError with its status), or a ProtocolError."""
        self._close(f"the terminal ended it ({error})")
        explain: Callable[[], BaseException | None] | None = getattr(self.server, "lost", None)
        explained = explain() if explain is not None else None
        return explained or ProtocolError("closed", f"the terminal closed the control link ({error})")

    def call(self, command: str, **args: Any) -> dict[str, Any]:
        """Sends one request and returns its reply's "ok" part; raises ProtocolError."""
        __tracebackhide__ = True
        return self._call(command, args, self.timeout)

    def _call(self, command: str, args: Mapping[str, Any], wait: float) -> dict[str, Any]:
        __tracebackhide__ = True
        if self._closed is not None:
            raise ProtocolError("closed", f"the connection cannot be used: {self._closed}; "
                                          "reconnect() opens a new one")
        self._next_id += 1
        request = {"id": self._next_id, "do": command, **args}
        deadline = time.monotonic() + wait
        try:
            self._sock.settimeout(wait)
            self._sock.sendall(json.dumps(request).encode() + b"\n")
            while True:
                message = self._read(deadline)
                if "event" in message:
                    self._events.append(message)
                    continue
                break
        except (socket.timeout, TimeoutError):
            self._close(f"no reply to {command} came within {wait:g} s")
            raise NoReply("no_reply", f"no reply to {command} within {wait:g} s; the "
                                      "connection is closed", request) from None
        except (ConnectionError, OSError) as error:
            raise self._lost(error) from None
        except BaseException:
            # Left before the reply came (KeyboardInterrupt, say): the next reply read
            # would be this one's.
            self._close(f"a {command} was interrupted before its reply")
            raise
        if message.get("id") != self._next_id:
            self._close("a reply came out of order")
            raise ProtocolError("out_of_order", f"reply to another request: {message}")
        if "error" in message:
            error = message["error"]
            if error.get("code") == "timeout":
                raise ExpectationFailed(error.get("message", ""))
            raise ProtocolError(error.get("code", ""), error.get("message", ""), request)
        return message.get("ok", {})

    # What the terminal shows.
    def state(self) -> dict[str, Any]:
        """The display lines, cursor, lamps, inputs, online and the tick count."""
        __tracebackhide__ = True
        return self.call("state")

    def lines(self, port: str, since: int = 0, direction: str = "tx",
              since_rx: int = 0) -> list[dict[str, Any]]:
        """A port's kept lines from position since (transmitted) and since_rx (received) on,
        each with n, text, direction, tick, time; as many requests as they take."""
        __tracebackhide__ = True
        found: list[dict[str, Any]] = []
        while True:
            reply = self.call("lines", port=port, direction=direction, since=since,
                              since_rx=since_rx)
            found += reply["lines"]
            if len(reply["lines"]) < LINES_PER_REPLY:
                return found
            since = reply.get("next", since)
            since_rx = reply.get("next_rx", since_rx)

    def last_lines(self, port: str, count: int = 10,
                   direction: str = "both") -> list[dict[str, Any]]:
        """The last count lines of a port (at most LINES_PER_REPLY), however many it has:
        the end of each direction is found in a few requests, without reading them all."""
        __tracebackhide__ = True
        count = max(0, min(count, LINES_PER_REPLY))
        if count == 0:
            return []
        since = {"since": 0, "since_rx": 0}
        if direction in ("tx", "both"):
            since["since"] = max(0, self._end(port, "tx") - count)
        if direction in ("rx", "both"):
            since["since_rx"] = max(0, self._end(port, "rx") - count)
        reply = self.call("lines", port=port, direction=direction, **since)
        return reply["lines"][-count:]

    def _end(self, port: str, direction: str) -> int:
        """The position after a port's last line in one direction: probes at growing steps,
        then halves the gap (each probe one reply of at most LINES_PER_REPLY lines)."""
        __tracebackhide__ = True
        since, next_key = ("since", "next") if direction == "tx" else ("since_rx", "next_rx")

        def probe(at: int) -> tuple[int, int]:
            reply = self.call("lines", port=port, direction=direction, **{since: at})
            return len(reply["lines"]), int(reply[next_key])

        count, after = probe(0)
        if count < LINES_PER_REPLY:
            return after
        low, step, high = after, LINES_PER_REPLY, None  # the end is in [low, high]
        while high is None:
            at = min(low + step, 2_000_000_000)
            count, after = probe(at)
            if count == LINES_PER_REPLY:
                low, step = after, step * 2
            elif count:
                return after
            else:
                high = at
        while low < high:
            at = (low + high) // 2
            count, after = probe(at)
            if count == 0:
                high = at
            elif count < LINES_PER_REPLY:
                return after
            else:
                low = after
        return low

    # What the operator does.
    def key(self, key: str | int) -> None:
        """A key by name (Enter, F1, Up...) or by code (1-255)."""
        __tracebackhide__ = True
        self.call("key", key=key)

    def type(self, text: str) -> None:
        __tracebackhide__ = True
        self.call("type", text=text)

    def inputs(self, *on: int) -> None:
        """Sets the inputs that are on (1-4); the others go off."""
        __tracebackhide__ = True
        self.call("inputs", inputs=list(on))

    def send(self, port: str, text: str) -> None:
        """Hands a text to the terminal as received on a port (com1, com2, int)."""
        __tracebackhide__ = True
        self.call("send", port=port, text=text)

    def reset(self) -> None:
        """All inputs off and the terminal restarted."""
        __tracebackhide__ = True
        self.call("reset")
        if self.server is not None:
            self.server.restarted()

    def expect(self, *, display: Any = None, lamp: Mapping[str, Any] | None = None,
               port: Mapping[str, Any] | None = None, cursor: Mapping[str, Any] | None = None,
               within: float | str | None = None, name: str | None = None) -> dict[str, Any]:
        """Waits until all the parts hold, as a scenario's expect step; raises
        ExpectationFailed with the terminal's report when they do not within the time
        (seconds, or a text such as "250ms"; 1 s unless given). The reply is waited for
        that long and EXPECT_MARGIN more (at least the connection's timeout)."""
        __tracebackhide__ = True
        args: dict[str, Any] = {}
        if display is not None:
            args["display"] = display
        if lamp is not None:
            args["lamp"] = {k: _on_off(v) for k, v in lamp.items()}
        if port is not None:
            args["port"] = {k: ({"equals": v} if isinstance(v, str) else v)
                            for k, v in port.items()}
        if cursor is not None:
            args["cursor"] = dict(cursor)
        if within is not None:
            args["within"] = _duration(within)
        if name is not None:
            args["name"] = name
        seconds = _seconds(within)
        wait = self.timeout if seconds is None else max(self.timeout, seconds + EXPECT_MARGIN)
        try:
            return self._call("expect", args, wait)
        except ExpectationFailed as failure:
            error = self.server.application_error() if self.server is not None else None
            if error is None:
                raise
            raise ExpectationFailed(f"application error: {error}\n{failure.report}") from None

    # The lines to the host.
    def line(self, port: str | None = None, *, set: Mapping[str, Any] | None = None,
             change: Mapping[str, Any] | None = None, clear: bool = False,
             hangup: bool = False) -> dict[str, Any]:
        """A port's line (com1, com2, int), as a scenario's line step changes it: set these
        conditions and no others, change these and keep the others, clear them all, or hang
        the line up now (its client is dropped). Conditions are named as after a LINK, with
        rx. or tx. for one direction: {"baud": 1200, "delay": 0.05, "rx.loss": 0.001}; a
        duration is seconds or a text such as "50ms". Returns the port's line as it is then:
        link, connected, conditions (as a LINK writes them), seed, the counts of each
        direction (rx, tx: bytes, delivered, lost, damaged, cut, held) and hangups. With no
        port and nothing to do, every port's: {"com1": {...}, "com2": {...}, "int": {...}}."""
        __tracebackhide__ = True
        args: dict[str, Any] = {}
        if port is not None:
            args["port"] = port
        if set is not None:
            args["set"] = dict(set)
        if change is not None:
            args["change"] = dict(change)
        if clear:
            args["clear"] = True
        if hangup:
            args["hangup"] = True
        ports = self.call("line", **args)["ports"]
        return ports if port is None else ports[port]

    # Events.
    def subscribe(self, *kinds: str) -> list[str]:
        """Events of these kinds (lamp, display, cursor, port, online; all if none given)."""
        __tracebackhide__ = True
        args = {"events": list(kinds)} if kinds else {}
        return self.call("subscribe", **args)["events"]

    def events(self, timeout: float | None = None) -> Iterator[dict[str, Any]]:
        """The events as they come; ends after timeout seconds without one (None: never)."""
        while True:
            if self._events:
                yield self._events.popleft()
                continue
            if self._closed is not None:
                raise ProtocolError("closed", f"the connection cannot be used: {self._closed}")
            deadline = None if timeout is None else time.monotonic() + timeout
            try:
                message = self._read(deadline)
            except (socket.timeout, TimeoutError):
                return
            except (ConnectionError, OSError) as error:
                raise self._lost(error) from None
            if "event" in message:
                yield message

    # The program.
    def screenshot(self) -> bytes:
        """The window as drawn now: the bytes of a PNG file (decoded from the reply's base64),
        577 x 633 pixels at 100 %. The window program only; emulator-run answers
        ProtocolError "unavailable"."""
        __tracebackhide__ = True
        return base64.b64decode(self.call("screenshot")["png"])

    def quit(self) -> None:
        __tracebackhide__ = True
        self.call("quit")

    def port_path(self, port: str) -> str:
        """Where a host program opens a port (given by serve())."""
        try:
            return self._ports[port]
        except KeyError:
            raise KeyError(f"{port} has no link") from None
