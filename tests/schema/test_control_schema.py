"""The JSON Schema of the control link against emulator-run --serve: its commands are the
greeting's, each command's arguments are the ones the program knows, the event kinds are the
ones it sends, requests it refuses are refused by the schema too, and the installed copy is
the printed one. (Every message of the protocol tests is checked against it as well:
tests/control/schemacheck.py.)

    EMULATOR_RUN=build/runner/emulator-run DATA_DIR=build/share/tavrik-terminal-emulator \\
        python3 -m pytest tests/schema/test_control_schema.py
"""
import json
import re
import sys

import pytest

from schemas import DATA, SOURCE, Validators, printed_schema

sys.path.insert(0, str(SOURCE / "tests" / "control"))
from controlclient import Served  # noqa: E402

SCHEMA = printed_schema("--print-control-schema")
DEFINITIONS = SCHEMA["definitions"]


def validators(definition):
    return Validators({"definitions": DEFINITIONS, "$ref": f"#/definitions/{definition}"})


REQUEST = validators("request")


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    served = Served(tmp_path_factory.mktemp("serve"), "--com1", "none")
    c = served.client()
    c.ok("expect", lamp={"online": "on"}, within="5s")
    yield c
    c.close()
    served.stop()


def arguments_of(command):
    properties = DEFINITIONS[f"{command}.request"]["properties"]
    return sorted(set(properties) - {"id", "do"})


def test_the_commands_are_the_greetings(client):
    commands = client.greeting["greeting"]["commands"]
    refs = [r["$ref"] for r in DEFINITIONS["request"]["oneOf"]]
    assert refs == [f"#/definitions/{c}.request" for c in commands]
    assert DEFINITIONS["greeting"]["properties"]["greeting"]["properties"]["commands"][
        "items"]["enum"] == commands
    for command in commands:
        assert "properties" in DEFINITIONS[f"{command}.request"], command
        assert "properties" in DEFINITIONS[f"{command}.reply"], command


def test_each_commands_arguments_are_the_programs(client):
    """Walks both lists: an argument the program knows that the schema lacks fails, and the
    other way round."""
    for command in client.greeting["greeting"]["commands"]:
        answer = client.call(command, zzz=1)
        assert answer["error"]["code"] == "invalid_argument", (command, answer)
        message = answer["error"]["message"]
        found = re.search(r"unknown key 'zzz' in [^(]*\(known: ([^)]*)\)", message)
        known = sorted(found.group(1).split(", ")) if found and found.group(1) else []
        assert found or arguments_of(command) == [], (command, message)
        assert arguments_of(command) == known, command
        REQUEST.refuses({"id": 1, "do": command, "zzz": 1})


def test_the_event_kinds_are_the_programs(client):
    kinds = client.ok("subscribe")["events"]
    sent = [kind["properties"]["event"]["const"] for kind in DEFINITIONS["event"]["oneOf"]]
    assert sorted(sent) == sorted(kinds)
    answer = client.call("subscribe", events=["zzz"])
    listed = re.search(r"\(kinds: (.*)\)", answer["error"]["message"]).group(1).split(", ")
    assert DEFINITIONS["subscribe.request"]["properties"]["events"]["items"]["enum"] == listed
    client.ok("subscribe", events=[])


# Requests the program refuses, each refused by the schema too.
REFUSED = [
    ("no do", {"id": 1}, "invalid_request"),
    ("do, a number", {"id": 1, "do": 3}, "invalid_request"),
    ("unknown command", {"id": 1, "do": "reboot"}, "unknown_command"),
    ("key, unknown", {"id": 1, "do": "key", "key": "Hyper"}, "invalid_argument"),
    ("key, code 0", {"id": 1, "do": "key", "key": 0}, "invalid_argument"),
    ("key, missing", {"id": 1, "do": "key"}, "invalid_argument"),
    ("type, a tab", {"id": 1, "do": "type", "text": "a\tb"}, "invalid_argument"),
    ("type, empty", {"id": 1, "do": "type", "text": ""}, "invalid_argument"),
    ("inputs, 5", {"id": 1, "do": "inputs", "inputs": [5]}, "invalid_argument"),
    ("inputs, a number", {"id": 1, "do": "inputs", "inputs": 1}, "invalid_argument"),
    ("send, unknown port", {"id": 1, "do": "send", "port": "com9", "text": "a"},
     "invalid_argument"),
    ("send, no text", {"id": 1, "do": "send", "port": "com1"}, "invalid_argument"),
    ("expect, nothing", {"id": 1, "do": "expect", "within": "1s"}, "invalid_argument"),
    ("expect, unknown lamp", {"id": 1, "do": "expect", "lamp": {"out9": True}},
     "invalid_argument"),
    ("expect, bad duration", {"id": 1, "do": "expect", "lamp": {"online": True}, "within": "2"},
     "invalid_argument"),
    ("expect, seconds over a day", {"id": 1, "do": "expect", "lamp": {"online": True},
                                    "within": 86400.5}, "invalid_argument"),
    ("expect, negative seconds", {"id": 1, "do": "expect", "lamp": {"online": True},
                                  "within": -1}, "invalid_argument"),
    ("lines, no port", {"id": 1, "do": "lines"}, "invalid_argument"),
    ("lines, a direction", {"id": 1, "do": "lines", "port": "com1", "direction": "up"},
     "invalid_argument"),
    ("lines, since negative", {"id": 1, "do": "lines", "port": "com1", "since": -1},
     "invalid_argument"),
    ("subscribe, not a list", {"id": 1, "do": "subscribe", "events": "lamp"},
     "invalid_argument"),
]


@pytest.mark.parametrize("name,request_,code", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_by_both(client, name, request_, code):
    client.send_line(json.dumps(request_).encode())
    answer = client.reply()
    assert answer["error"]["code"] == code, answer
    validators("error").accepts(answer)
    REQUEST.refuses(request_)


def test_the_installed_schema_is_the_printed_one():
    assert DATA is not None, "DATA_DIR names the build's data folder"
    installed = json.loads((DATA / "control.schema.json").read_text(encoding="utf-8"))
    assert installed == SCHEMA
