"""Raw clients of the control link and the programs that serve it, for the protocol tests of
both programs: emulator-run --serve, and the window program emulator (which needs a display).

    EMULATOR_RUN=path/to/emulator-run   the program without a window
    EMULATOR=path/to/emulator           the window program; its cases run only where it is set
"""
import json
import os
import pathlib
import signal
import socket
import subprocess

import schemacheck

RUNNER = os.environ.get("EMULATOR_RUN", "emulator-run")
WINDOW = os.environ.get("EMULATOR")
# The programs by their test ids: "serve" is emulator-run --serve, "panel" the window.
PROGRAMS = {"serve": RUNNER, "panel": WINDOW}


class Client:
    """One connection: sends requests, reads replies, keeps events aside."""

    def __init__(self, path=None, tcp=None, token=None):
        if tcp:
            self.sock = socket.create_connection(tcp, timeout=10)
        else:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.settimeout(10)
            self.sock.connect(str(path))
        self.buffer = b""
        self.events = []
        self.next_id = 0
        self.greeting = self.read()
        # A TCP link asks for its token first.
        if token is not None and self.greeting.get("greeting", {}).get("auth") == "token":
            self.ok("auth", token=token)

    def read(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        message = json.loads(line)
        schemacheck.received(message)
        return message

    def send_line(self, raw: bytes):
        self.sock.sendall(raw + b"\n")

    def reply(self):
        while True:
            message = self.read()
            if "event" in message:
                self.events.append(message)
            else:
                return message

    def call(self, command, **args):
        self.next_id += 1
        request = {"id": self.next_id, "do": command, **args}
        self.send_line(json.dumps(request).encode())
        answer = self.reply()
        assert answer["id"] == self.next_id
        schemacheck.answered(request, answer)
        return answer

    def ok(self, command, **args):
        answer = self.call(command, **args)
        assert "ok" in answer, answer
        return answer["ok"]

    def close(self):
        self.sock.close()


class Served:
    """One running program with its start lines read: emulator-run --serve (kind "serve") or
    the window program (kind "panel"). control: whether a "Control:" line is to be waited
    for (the window prints no line after it that would tell)."""

    def __init__(self, tmp_path, *args, env=None, kind="serve", control=True, cwd=None):
        self.kind = kind
        self.runtime = tmp_path / "xdg"
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=str(self.runtime))
        if env is not None:
            self.env = env
        # In the sanitizer build, freed memory waits in a quarantine of 256 MiB by default,
        # which the resident memory checked below would count: a small one keeps the check
        # about the program's own memory.
        if "ASAN_OPTIONS" in self.env:
            self.env["ASAN_OPTIONS"] += ":quarantine_size_mb=16"
        command = [RUNNER, "--serve"] if kind == "serve" else [WINDOW]
        self.proc = subprocess.Popen([*command, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=self.env,
                                     cwd=cwd)
        self.lines = []
        while True:
            line = self.proc.stdout.readline()
            assert line, f"no start lines: {self.proc.stderr.read()}"
            self.lines.append(line.rstrip("\n"))
            if line.startswith("Serving") or (kind == "panel" and line.startswith("Control:")):
                break
            if kind == "panel" and line.startswith("Int. port:") and not control:
                break
        self.control = None
        self.token_file = None
        for line in self.lines:
            if line.startswith("Control: "):
                self.control = line[len("Control: "):]
            elif line.startswith("Control token: "):
                self.token_file = pathlib.Path(line[len("Control token: "):])

    @property
    def program(self):
        return "emulator-run" if self.kind == "serve" else "emulator"

    @property
    def path(self):
        assert self.control.startswith("unix:")
        return pathlib.Path(self.control[5:])

    def client(self):
        if self.control.startswith("tcp:"):
            host, port = self.control[4:].rsplit(":", 1)
            return Client(tcp=(host.strip("[]"), int(port)), token=self.token())
        return Client(self.path)

    def token(self):
        return self.token_file.read_text().strip() if self.token_file else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=10)
