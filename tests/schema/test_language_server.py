"""The scenario schema as editors use it: the YAML language server (from npm, the one VS Code's,
Neovim's and Emacs' YAML support runs) given each file of the schema tests' tables with the
modeline the recorder writes, over the Language Server Protocol on its standard streams. It
reports nothing for the example scenarios and the accepted files, at least one mistake for
each file the check refuses that the schema can tell, and shows a key's docs sentence on hover.

    YAML_LANGUAGE_SERVER=tests/schema/node_modules/.bin/yaml-language-server \\
    EMULATOR_RUN=build/runner/emulator-run DATA_DIR=build/share/tavrik-terminal-emulator \\
        python3 -m pytest tests/schema/test_language_server.py
"""
import json
import os
import pathlib
import select
import subprocess
import time

import pytest

from schemas import DATA
from test_scenario_schema import ACCEPTED, EXAMPLES, REFUSED

SERVER = os.environ.get("YAML_LANGUAGE_SERVER",
                        str(pathlib.Path(__file__).parent / "node_modules/.bin/yaml-language-server"))


class LanguageServer:
    """One yaml-language-server over stdio: open a document, get its diagnostics."""

    def __init__(self):
        if not os.access(SERVER, os.X_OK):
            pytest.fail(f"no {SERVER}: scripts/install-deps.sh --test installs it")
        self.process = subprocess.Popen([SERVER, "--stdio"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.next_id = 0
        self.pending = b""
        self.request("initialize", {"processId": os.getpid(), "rootUri": None,
                                    "capabilities": {}})
        self.notify("initialized", {})
        self.notify("workspace/didChangeConfiguration",
                    {"settings": {"yaml": {"validate": True, "hover": True,
                                           "schemaStore": {"enable": False}}}})
        self.version = 0

    def send(self, message):
        body = json.dumps(dict(message, jsonrpc="2.0")).encode()
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.process.stdin.flush()

    def notify(self, method, params):
        self.send({"method": method, "params": params})

    def read(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            head, sep, rest = self.pending.partition(b"\r\n\r\n")
            if sep:
                length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                                  if line.lower().startswith(b"content-length")))
                if len(rest) >= length:
                    self.pending = rest[length:]
                    return json.loads(rest[:length])
            left = deadline - time.monotonic()
            assert left > 0, "the language server did not answer"
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                assert chunk, "the language server ended"
                self.pending += chunk

    def request(self, method, params):
        self.next_id += 1
        self.send({"id": self.next_id, "method": method, "params": params})
        while True:
            message = self.read()
            if message.get("id") == self.next_id and "method" not in message:
                return message.get("result")
            self.answer(message)

    def answer(self, message):
        # The server asks for its settings; nothing but the defaults and validation.
        if message.get("method") == "workspace/configuration":
            self.send({"id": message["id"], "result": [{"validate": True}] *
                       len(message["params"]["items"])})

    def diagnostics(self, text, name):
        self.version += 1
        uri = f"file:///tavrik-schema-test/{self.version}/{name}.yaml"
        self.notify("textDocument/didOpen", {"textDocument": {
            "uri": uri, "languageId": "yaml", "version": 1, "text": text}})
        while True:
            message = self.read()
            if (message.get("method") == "textDocument/publishDiagnostics"
                    and message["params"]["uri"] == uri):
                self.notify("textDocument/didClose", {"textDocument": {"uri": uri}})
                return uri, message["params"]["diagnostics"]
            self.answer(message)

    def close(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture(scope="module")
def server():
    s = LanguageServer()
    yield s
    s.close()


def with_modeline(text):
    assert DATA is not None, "DATA_DIR names the build's data folder"
    return f"# yaml-language-server: $schema={DATA / 'scenario.schema.json'}\n{text}"


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_scenarios_show_nothing(server, path):
    _, found = server.diagnostics(with_modeline(path.read_text(encoding="utf-8")), path.stem)
    assert found == []


@pytest.mark.parametrize("name,text", ACCEPTED, ids=[r[0] for r in ACCEPTED])
def test_accepted_files_show_nothing(server, name, text):
    _, found = server.diagnostics(with_modeline(text), "accepted")
    assert found == []


@pytest.mark.parametrize("name,text,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_files_show_a_mistake(server, name, text, message):
    _, found = server.diagnostics(with_modeline(text), "refused")
    assert found, f"the language server sees no mistake in:\n{text}"


def test_hover_shows_the_docs_sentence(server):
    text = with_modeline("steps:\n  - wait: 250ms\n")
    uri, _ = server.diagnostics(text, "hover")
    server.notify("textDocument/didOpen", {"textDocument": {
        "uri": uri, "languageId": "yaml", "version": 2, "text": text}})
    hover = server.request("textDocument/hover", {"textDocument": {"uri": uri},
                                                  "position": {"line": 2, "character": 5}})
    assert "Lets the duration pass (`250ms`, `2s`, `1.5s`, `2m`)." in hover["contents"]["value"]
