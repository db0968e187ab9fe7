"""A Debug Adapter Protocol client for the tests, standard library only: it starts an adapter
(emulator-run --dap) or connects to one on a socket, sends requests, reads responses and
events, and waits for the events it is told to, each wait bounded in time."""
import json
import os
import select
import socket
import subprocess
import time

RUNNER = os.environ.get("EMULATOR_RUN", "emulator-run")
TIMEOUT = float(os.environ.get("DAP_TIMEOUT", "20"))


class AdapterError(Exception):
    pass


class Client:
    """One adapter and its session. Messages are kept in the order they came."""

    def __init__(self, args=None, sock=None, env=None, cwd=None, command=None):
        """command: what starts the adapter, instead of [RUNNER, "--dap"] (a benchmark runs
        it under valgrind)."""
        self.proc = None
        self.sock = sock
        if sock is None:
            self.proc = subprocess.Popen(
                [*(command or [RUNNER, "--dap"]), *(args or [])],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=env,
                cwd=cwd,
            )
        self.buffer = b""
        self.seq = 0
        self.pending = []  # messages read but not yet taken
        self.events = []   # every event, as it came
        self.closed = False

    # ---- bytes ------------------------------------------------------------------------------

    def write(self, data: bytes):
        if self.sock is not None:
            self.sock.sendall(data)
        else:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

    def send_raw(self, body: bytes):
        self.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def close_input(self):
        if self.sock is not None:
            self.sock.shutdown(socket.SHUT_WR)
        else:
            self.proc.stdin.close()

    def _fd(self):
        return self.sock.fileno() if self.sock is not None else self.proc.stdout.fileno()

    def _fill(self, deadline):
        """Reads more bytes; False at the end of the stream."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no message from the adapter in time")
        ready, _, _ = select.select([self._fd()], [], [], remaining)
        if not ready:
            raise TimeoutError("no message from the adapter in time")
        chunk = os.read(self._fd(), 65536)
        if not chunk:
            self.closed = True
            return False
        self.buffer += chunk
        return True

    def read(self, timeout=TIMEOUT):
        """The next message from the adapter; None at the end of its stream."""
        if self.pending:
            return self.pending.pop(0)
        return self._from_stream(timeout)

    def _from_stream(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                header = self.buffer[:end].decode("ascii")
                length = None
                for line in header.split("\r\n"):
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                if length is None:
                    raise AdapterError(f"a header without Content-Length: {header!r}")
                while len(self.buffer) < end + 4 + length:
                    if not self._fill(deadline):
                        raise AdapterError("the adapter's stream ended inside a message")
                body = self.buffer[end + 4 : end + 4 + length]
                self.buffer = self.buffer[end + 4 + length :]
                message = json.loads(body)
                if message.get("type") == "event":
                    self.events.append(message)
                return message
            if not self._fill(deadline):
                return None

    # ---- requests ---------------------------------------------------------------------------

    def send(self, command, **arguments):
        self.seq += 1
        request = {"seq": self.seq, "type": "request", "command": command}
        if arguments:
            request["arguments"] = arguments
        self.send_raw(json.dumps(request).encode())
        return self.seq

    def response(self, seq, timeout=TIMEOUT):
        """The response to request seq; events and other messages before it stay pending."""
        deadline = time.monotonic() + timeout
        skipped = []
        try:
            while True:
                message = self.read(max(0.01, deadline - time.monotonic()))
                if message is None:
                    raise AdapterError("the adapter closed before it answered")
                if message.get("type") == "response" and message.get("request_seq") == seq:
                    return message
                skipped.append(message)
        finally:
            self.pending[:0] = skipped

    def request(self, command, **arguments):
        """Sends a request and returns its response, whatever it says."""
        return self.response(self.send(command, **arguments))

    def ok(self, command, **arguments):
        """Sends a request and returns its body; fails unless it succeeded."""
        answer = self.request(command, **arguments)
        assert answer["success"], answer
        return answer.get("body", {})

    def event(self, name, timeout=TIMEOUT, where=None):
        """Waits for the next event of that name (other messages stay pending), and returns
        its body."""
        deadline = time.monotonic() + timeout
        skipped = []
        try:
            while True:
                message = self.read(max(0.01, deadline - time.monotonic()))
                if message is None:
                    raise AdapterError(f"the adapter closed before a {name} event")
                if message.get("type") == "event" and message.get("event") == name:
                    body = message.get("body", {})
                    if where is None or where(body):
                        return body
                skipped.append(message)
        finally:
            self.pending[:0] = skipped

    def outputs(self, category=None):
        """The output events' texts so far (pending messages included)."""
        self.drain(0.0)
        return [
            e["body"]["output"]
            for e in self.events
            if e.get("event") == "output"
            and (category is None or e["body"].get("category") == category)
        ]

    def drain(self, timeout):
        """Reads what is there (or comes within timeout) into pending."""
        deadline = time.monotonic() + timeout
        while not self.closed:
            try:
                message = self._from_stream(max(0.001, deadline - time.monotonic()))
            except TimeoutError:
                return
            if message is None:
                return
            self.pending.append(message)

    # ---- a session --------------------------------------------------------------------------

    def start(self, breakpoints=None, filters=(), **launch):
        """initialize, launch, breakpoints ({path: [line or dict]}), exception filters,
        configurationDone; returns the initialize response's capabilities."""
        capabilities = self.ok("initialize", adapterID="tavrik", linesStartAt1=True,
                               pathFormat="path")
        self.event("initialized")
        self.ok("launch", **launch)
        for path, lines in (breakpoints or {}).items():
            self.set_breakpoints(path, lines)
        self.ok("setExceptionBreakpoints", filters=list(filters))
        self.ok("configurationDone")
        return capabilities

    def set_breakpoints(self, path, lines):
        points = [line if isinstance(line, dict) else {"line": line} for line in lines]
        return self.ok("setBreakpoints", source={"path": str(path)},
                       breakpoints=points)["breakpoints"]

    def stopped(self, timeout=TIMEOUT):
        return self.event("stopped", timeout)

    def frames(self):
        return self.ok("stackTrace", threadId=1)["stackFrames"]

    def scope(self, name, frame=None):
        """The variables of a scope of the frame (the top one unless given), by name."""
        frame_id = frame if frame is not None else self.frames()[0]["id"]
        for scope in self.ok("scopes", frameId=frame_id)["scopes"]:
            if scope["name"] == name:
                return self.variables(scope["variablesReference"])
        raise AssertionError(f"no scope {name}")

    def variables(self, reference, **paging):
        listed = self.ok("variables", variablesReference=reference, **paging)["variables"]
        return {v["name"]: v for v in listed}

    def finish(self, timeout=TIMEOUT):
        """Waits for the end of the run, disconnects, and returns the adapter's exit status."""
        exited = self.event("exited", timeout)
        self.event("terminated", timeout)
        self.request("disconnect")
        return exited["exitCode"], self.wait()

    def wait(self, timeout=TIMEOUT):
        if self.proc is None:
            return None
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def stderr(self):
        return self.proc.stderr.read().decode(errors="replace") if self.proc else ""

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr) if self.proc else ():
            try:
                stream.close()
            except (OSError, ValueError):
                pass
        if self.sock is not None:
            self.sock.close()
