"""A client of the terminal's control link: one connection, synchronous calls."""
from __future__ import annotations

import collections
import json
import socket
import time
from typing import Any, Iterator, Mapping

# Replies and events larger than this are not expected; a longer line is a protocol error.
MAX_LINE = 64 * 1024 * 1024


class ProtocolError(Exception):
    """The terminal answered a request with an error (or broke the protocol)."""

    def __init__(self, code: str, message: str, request: Mapping[str, Any] | None = None):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.request = dict(request or {})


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


def _on_off(value: Any) -> Any:
    if isinstance(value, bool):
        return "on" if value else "off"
    return value


class Terminal:
    """A connection to a terminal's control link (a Unix socket path or a TCP address)."""

    def __init__(self, path: str | None = None, *, tcp: tuple[str, int] | None = None,
                 timeout: float = 60.0):
        if (path is None) == (tcp is None):
            raise ValueError("give either a socket path or tcp=(host, port)")
        if tcp is not None:
            self._sock = socket.create_connection(tcp, timeout=timeout)
        else:
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._sock.settimeout(timeout)
            self._sock.connect(path)
        self._buffer = b""
        self._events: collections.deque[dict[str, Any]] = collections.deque()
        self._next_id = 0
        self._ports: dict[str, str] = {}
        first = self._read()
        if "greeting" not in first:
            raise ProtocolError(first.get("error", {}).get("code", "no_greeting"),
                                first.get("error", {}).get("message", str(first)))
        self.greeting: dict[str, Any] = first["greeting"]

    # The connection.
    def close(self) -> None:
        self._sock.close()

    def __enter__(self) -> "Terminal":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _read(self, timeout: float | None = None) -> dict[str, Any]:
        if timeout is not None:
            self._sock.settimeout(timeout)
        while b"\n" not in self._buffer:
            if len(self._buffer) > MAX_LINE:
                raise ProtocolError("line_too_long", "a line from the terminal is too long")
            chunk = self._sock.recv(1 << 16)
            if not chunk:
                raise ProtocolError("closed", "the terminal closed the control link")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, command: str, **args: Any) -> dict[str, Any]:
        """Sends one request and returns its reply's "ok" part; raises ProtocolError."""
        self._next_id += 1
        request = {"id": self._next_id, "do": command, **args}
        self._sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            message = self._read()
            if "event" in message:
                self._events.append(message)
                continue
            if message.get("id") != self._next_id:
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
        return self.call("state")

    def lines(self, port: str, since: int = 0, direction: str = "tx") -> list[dict[str, Any]]:
        """A port's lines from position since on: each with n, text, direction, tick, time."""
        return self.call("lines", port=port, since=since, direction=direction)["lines"]

    # What the operator does.
    def key(self, key: str | int) -> None:
        """A key by name (Enter, F1, Up...) or by code (1-255)."""
        self.call("key", key=key)

    def type(self, text: str) -> None:
        self.call("type", text=text)

    def inputs(self, *on: int) -> None:
        """Sets the inputs that are on (1-4); the others go off."""
        self.call("inputs", inputs=list(on))

    def send(self, port: str, text: str) -> None:
        """Hands a text to the terminal as received on a port (com1, com2, int)."""
        self.call("send", port=port, text=text)

    def reset(self) -> None:
        """All inputs off and the terminal restarted."""
        self.call("reset")

    def expect(self, *, display: Any = None, lamp: Mapping[str, Any] | None = None,
               port: Mapping[str, Any] | None = None, cursor: Mapping[str, Any] | None = None,
               within: float | str | None = None, name: str | None = None) -> dict[str, Any]:
        """Waits until all the parts hold, as a scenario's expect step; raises
        ExpectationFailed with the terminal's report when they do not within the time
        (seconds, or a text such as "250ms"; 1 s unless given)."""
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
        return self.call("expect", **args)

    # Events.
    def subscribe(self, *kinds: str) -> list[str]:
        """Events of these kinds (lamp, display, cursor, port, online; all if none given)."""
        args = {"events": list(kinds)} if kinds else {}
        return self.call("subscribe", **args)["events"]

    def events(self, timeout: float | None = None) -> Iterator[dict[str, Any]]:
        """The events as they come; ends after timeout seconds without one (None: never)."""
        while True:
            if self._events:
                yield self._events.popleft()
                continue
            deadline = None if timeout is None else time.monotonic() + timeout
            try:
                message = self._read(None if deadline is None else timeout)
            except (socket.timeout, TimeoutError):
                return
            finally:
                self._sock.settimeout(60.0)
            if "event" in message:
                yield message

    # The program.
    def screenshot(self) -> bytes:
        """The window as PNG bytes (the window program only)."""
        import base64
        return base64.b64decode(self.call("screenshot")["png"])

    def quit(self) -> None:
        self.call("quit")

    def port_path(self, port: str) -> str:
        """Where a host program opens a port (given by serve())."""
        try:
            return self._ports[port]
        except KeyError:
            raise KeyError(f"{port} has no link") from None
