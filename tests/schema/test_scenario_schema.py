"""The JSON Schema of scenario files against the file check it is made from: the example
scenarios validate; each file the check refuses is refused by the schema and each it accepts
is accepted (by two validators); the keys and names the check knows at each place are exactly
the schema's; every key has the docs' sentence; the installed copy is the printed one.

    EMULATOR_RUN=build/runner/emulator-run DATA_DIR=build/share/tavrik-terminal-emulator \\
        python3 -m pytest tests/schema/test_scenario_schema.py
"""
import json
import re
import subprocess

import pytest

from schemas import DATA, RUNNER, SOURCE, Validators, at, load_yaml, printed_schema, subschemas

SCHEMA = printed_schema("--print-schema")
VALIDATORS = Validators(SCHEMA)
EXAMPLES = sorted((SOURCE / "examples" / "scenarios").glob("*.yaml"))
LONG_PATTERN = "a" * 2048


def steps(*lines):
    """A steps list of these steps; a line indented by two blanks goes on the step before."""
    return "steps:\n" + "".join(f"  {line}\n" if line.startswith("  ") else f"  - {line}\n"
                                 for line in lines)


# Files the check refuses, with a part of its message; the schema must refuse each too.
REFUSED = [
    ("unknown top-level key", "stepz: []\n", "unknown key 'stepz' in the scenario"),
    ("no steps", "name: x\n", "no steps: a scenario needs a 'steps' list"),
    ("a list, not a mapping", "- type: a\n", "expected a scenario"),
    ("steps not a list", "steps: {type: a}\n", "steps: expected a list"),
    ("unknown step", steps("typ: a"), "unknown step 'typ'"),
    ("a step that is a text", steps("type"), "expected a step"),
    ("two kinds in a step", steps("type: a", "  key: Enter"), "a step does one thing"),
    ("within beside an expect", steps("expect: {lamp: {online: on}}", "  within: 2s"),
     "within belongs inside the expect"),
    ("a part one indent short", steps("expect:", "  display: {line: 0, equals: a}"),
     "display belongs inside the expect"),
    ("name, nothing", "name:\nsteps: []\n", "name: expected a text, found nothing"),
    ("name, a list", "name: [a]\nsteps: []\n", "name: expected a text, found a list"),
    ("app, empty", "app: ''\nsteps: []\n", "app: cannot read ''"),
    ("type without text", steps("type:"), "type: expected a text, found nothing"),
    ("type, a list", steps("type: [a]"), "type: expected a text, found a list"),
    ("type, empty", steps('type: ""'), "type: nothing to type"),
    ("type, a tab", steps('type: "a\\tb"'), "type: character 9 sends nothing"),
    ("type, a line feed", steps('type: "a\\n"'), "type: character 10 sends nothing"),
    ("type, no byte in code page 1250", steps('type: "a中"'), "has no byte in code page 1250"),
    ("type, beyond U+FFFF", steps('type: "a\U0001F600"'), "has no byte in code page 1250"),
    ("unknown key", steps("key: Return"), "unknown key 'Return'"),
    ("key, a name with a blank", steps("key: F 1"), "unknown key 'F 1'"),
    ("key, a line end after the name", steps('key: "Enter\\n"'), "unknown key 'Enter\\x0a'"),
    ("key code 0", steps("key: 0"), "key code: 0 is outside 1-255"),
    ("key code 256", steps("key: 256"), "key code: 256 is outside 1-255"),
    ("key code 256 as a text", steps('key: "0256"'), "key code: 256 is outside 1-255"),
    ("key code negative", steps("key: -1"), "unknown key '-1'"),
    ("key, a list", steps("key: [Enter]"), "key: expected a text, found a list"),
    ("send, unknown port", steps("send: {port: com3, text: a}"), "unknown port 'com3'"),
    ("send, a port number", steps("send: {port: 1, text: a}"), "unknown port '1'"),
    ("send without text", steps("send: {port: com1}"), "send: text missing"),
    ("send without port", steps("send: {text: a}"), "send: port missing"),
    ("send, unknown key", steps("send: {port: com1, text: a, crlf: yes}"),
     "unknown key 'crlf' in send"),
    ("send, a text", steps("send: hello"), "send: expected a mapping with port and text"),
    ("send, NUL in the text", steps('send: {port: com1, text: "a\\0b"}'),
     "text: holds a NUL character"),
    ("send, no byte in code page 1250", steps('send: {port: com1, text: "→"}'),
     "has no byte in code page 1250"),
    ("inputs, not a list", steps("inputs: 3"), "inputs: expected a list"),
    ("inputs, input 0", steps("inputs: [0]"), "input: 0 is outside 1-4"),
    ("inputs, input 5", steps("inputs: [1, 5]"), "input: 5 is outside 1-4"),
    ("inputs, not a number", steps("inputs: [one]"), "input: expected a number 1-4"),
    ("wait, no unit", steps("wait: 250"), "wait: bad duration '250'"),
    ("wait, a fraction without unit", steps("wait: 1.5"), "wait: bad duration '1.5'"),
    ("wait, unknown unit", steps("wait: 2min"), "wait: bad duration '2min'"),
    ("wait, negative", steps("wait: -1s"), "wait: bad duration '-1s'"),
    ("wait, two units", steps("wait: 1m30s"), "wait: bad duration '1m30s'"),
    ("wait, a list", steps("wait: [1s]"), "wait: expected a text, found a list"),
    ("timeout, no unit", "timeout: 30\nsteps: []\n", "timeout: bad duration '30'"),
    ("clock, a date only", "clock: 2026-01-01\nsteps: []\n", "clock: expected a local date"),
    ("clock, a blank for the T", "clock: 2026-01-01 08:00:00\nsteps: []\n",
     "clock: expected a local date"),
    ("clock, no seconds", "clock: 2026-01-01T08:00\nsteps: []\n", "clock: expected a local date"),
    ("clock, a zone", "clock: 2026-01-01T08:00:00Z\nsteps: []\n", "clock: expected a local date"),
    ("clock, two digits of year", "clock: 26-01-01T08:00:00\nsteps: []\n",
     "clock: expected a local date"),
    ("clock, a line end after it", 'clock: "2026-01-01T08:00:00\\n"\nsteps: []\n',
     "clock: expected a local date"),
    ("clock, a list", "clock: [2026]\nsteps: []\n", "clock: expected a text, found a list"),
    ("expect, nothing to expect", steps("expect: {within: 2s}"), "expect: nothing to expect"),
    ("expect, a name only", steps("expect: {name: x}"), "expect: nothing to expect"),
    ("expect, unknown key", steps("expect: {lamp: {online: on}, withn: 2s}"),
     "unknown key 'withn' in expect"),
    ("expect, a text", steps("expect: online"), "expect: expected a mapping"),
    ("expect, bad within", steps("expect: {lamp: {online: on}, within: 2}"),
     "within: bad duration '2'"),
    ("unknown lamp", steps("expect: {lamp: {out5: on}}"), "unknown lamp 'out5'"),
    ("lamp neither on nor off", steps("expect: {lamp: {online: maybe}}"),
     "online: expected on or off, found 'maybe'"),
    ("lamp, yes", steps("expect: {lamp: {online: yes}}"),
     "online: expected on or off, found 'yes'"),
    ("lamp, 1", steps("expect: {lamp: {online: 1}}"), "online: expected on or off, found '1'"),
    ("lamp, a text", steps("expect: {lamp: on}"), "lamp: expected a mapping"),
    ("expect, unknown port", steps("expect: {port: {com9: {equals: OK}}}"),
     "unknown port 'com9'"),
    ("port, a text for its line", steps("expect: {port: {com1: OK}}"),
     "com1: expected a mapping such as {equals: OK}"),
    ("port, no matcher", steps("expect: {port: {com1: {}}}"),
     "com1: give one of equals, contains, matches"),
    ("port, two matchers", steps("expect: {port: {com1: {equals: a, contains: b}}}"),
     "com1: give only one of equals, contains, matches"),
    ("port, a line number", steps("expect: {port: {com1: {line: 1, equals: a}}}"),
     "unknown key 'line' in port line"),
    ("display, no matcher", steps("expect: {display: {line: 1}}"),
     "display: give one of equals, contains, matches"),
    ("display, two matchers", steps("expect: {display: {line: 1, equals: a, contains: b}}"),
     "display: give only one of equals, contains, matches"),
    ("display, line 4", steps("expect: {display: {line: 4, equals: a}}"),
     "line: 4 is outside 0-3"),
    ("display, line -1", steps("expect: {display: {line: -1, equals: a}}"),
     "line: -1 is outside 0-3"),
    ("display, line as a word", steps("expect: {display: {line: last, equals: a}}"),
     "line: expected a number 0-3"),
    ("display, unknown key", steps("expect: {display: {row: 1, equals: a}}"),
     "unknown key 'row' in display"),
    ("display, a list with a text", steps("expect: {display: [{equals: a}, b]}"),
     "display: expected a mapping"),
    ("display, matches over its length", steps(f"expect: {{display: {{matches: a{LONG_PATTERN}}}}}"),
     "bad regular expression"),
    ("display, equals nothing", steps("expect: {display: {equals: }}"),
     "equals: expected a text, found nothing"),
    ("cursor row 4", steps("expect: {cursor: {row: 4}}"), "row: 4 is outside 0-3"),
    ("cursor column 20", steps("expect: {cursor: {column: 20}}"), "column: 20 is outside 0-19"),
    ("cursor, shown as a number", steps("expect: {cursor: {shown: 1}}"),
     "shown: expected on or off, found '1'"),
    ("cursor, empty", steps("expect: {cursor: {}}"), "cursor: give row, column or shown"),
    ("cursor, unknown key", steps("expect: {cursor: {line: 1}}"), "unknown key 'line' in cursor"),
    ("line, no action", steps("line: {port: com1}"), "line: give one of set, change, clear, hangup"),
    ("line, two actions", steps("line: {port: com1, clear: true, hangup: true}"),
     "line: give only one of set, change, clear, hangup"),
    ("line, no port", steps("line: {hangup: true}"), "line: port missing"),
    ("line, a text", steps("line: hangup"), "line: expected a mapping"),
    ("line, unknown condition", steps("line: {port: com1, set: {speed: 9600}}"),
     "unknown line condition \"speed=9600\""),
    ("line, a condition's seed for a direction", steps("line: {port: com1, set: {rx.seed: 1}}"),
     "seed belongs to the whole link"),
    ("line, conditions as a text", steps("line: {port: com1, set: baud=9600}"),
     "set: expected a mapping of conditions"),
    ("line, a condition's value a list", steps("line: {port: com1, change: {baud: [1]}}"),
     "baud: expected a text, found a list"),
    ("line, clear false", steps("line: {port: com1, clear: false}"), "clear: false does nothing"),
    ("line, hangup maybe", steps("line: {port: com1, hangup: maybe}"),
     "hangup: expected on or off"),
]

# Files the check accepts, in the forms a writer may use; the schema must accept each too.
ACCEPTED = [
    ("no steps at all", "steps: []\n"),
    ("every top-level key", "name: First\ntimeout: 30s\nclock: 2026-03-02T07:59:50\n"
                            "app: app.lua\nsteps: []\n"),
    ("a name that is a number", "name: 2026\nsteps: []\n"),
    ("a leap day", "clock: 2028-02-29T23:59:59\nsteps: []\n"),
    ("type, a number", steps("type: 123")),
    ("type, true", steps("type: true")),
    ("type, code page 1250's letters", steps('type: "čšž ĚŠČŘŽÝÁÍÉ €"')),
    ("type, Enter and Escape as characters", steps('type: "a\\rb\\e"')),
    ("type, a byte code page 1250 leaves undefined", steps('type: "\\x81"')),
    ("key, every name in any case", "steps:\n" + "".join(
        f"  - key: {name}\n" for name in ["Enter", "enter", "ENTER", "Backspace", "escape", "Up",
                                          "down", "LEFT", "Right", "F1", "f2", "F3", "F4", "F8",
                                          "f9"])),
    ("key, codes at the limits", steps("key: 1", "key: 255", 'key: "200"', "key: 013")),
    ("send, every port", steps("send: {port: com1, text: a}", "send: {port: com2, text: 12.5}",
                               "send: {port: int, text: ''}")),
    ("send, a line end in the text", steps('send: {port: com1, text: "a\\r\\nb"}')),
    ("inputs, none and all", steps("inputs: []", "inputs: [1, 2, 3, 4]", 'inputs: ["2"]')),
    ("durations", steps("wait: 250ms", "wait: 1.5s", "wait: 2 m", "wait: 0s", "wait: 1440m",
                        "wait: 86400s")),
    ("lamps, every name and form", steps(
        "expect: {lamp: {online: on, out1: off, out2: ON, out3: true, out4: false, "
        "relay1: 'On', relay2: 'TRUE'}}")),
    ("lamps, none", steps("expect: {lamp: {}}")),
    ("display, each matcher", steps("expect: {display: {line: 0, equals: a}}",
                                    "expect: {display: {contains: b}}",
                                    "expect: {display: {line: '3', matches: '^> ?$'}}")),
    ("display, a list", steps("expect: {display: [{line: 0, equals: a}, {contains: b}]}")),
    ("display, an empty list", steps("expect: {display: []}")),
    ("display, a pattern at its length", steps(f"expect: {{display: {{matches: {LONG_PATTERN}}}}}")),
    ("display, lines at the limits", steps("expect: {display: {line: 0, equals: ''}}",
                                           "expect: {display: {line: 3, equals: 7}}")),
    ("port, every port and matcher", steps(
        "expect: {port: {com1: {equals: OK}, com2: {contains: kg}, int: {matches: 'KEY \\d+'}}}")),
    ("cursor, each part", steps("expect: {cursor: {row: 3, column: 19, shown: on}}",
                                "expect: {cursor: {row: 0}}", "expect: {cursor: {shown: off}}",
                                "expect: {cursor: {column: 0}}")),
    ("expect, every key", steps(
        "expect: {name: all, within: 2s, display: {equals: a}, lamp: {online: on}, "
        "port: {com1: {equals: OK}}, cursor: {row: 1}}")),
    ("line, every action", steps(
        "line: {port: com1, set: {baud: 1200, frame: 7E1, delay: 50ms, jitter: 0, rx.loss: 0.5}}",
        "line: {port: com2, change: {tx.damage: 1e-3, seed: 7, hangup-at: 5s, gap: 2ms}}",
        "line: {port: int, clear: true}", "line: {port: com1, hangup: TRUE}",
        "line: {port: com1, set: {}}")),
    ("expect, block style", "steps:\n  - expect:\n      name: the display\n"
                            "      display: {line: 3, matches: \"^> ?$\"}\n"
                            "      cursor: {row: 3, column: 2, shown: true}\n      within: 1s\n"),
]

# What the check refuses and a schema cannot tell: it accepts these. Listed so that the gap is
# known, and a schema that learns one of them moves it to REFUSED.
CHECK_ONLY = [
    ("app, a file that is not there", "app: none.lua\nsteps: []\n", "app: cannot read 'none.lua'"),
    ("clock, a day that does not exist", "clock: 2026-02-29T08:00:00\nsteps: []\n",
     "clock: expected a local date"),
    ("clock, hour 24", "clock: 2026-01-01T24:00:00\nsteps: []\n", "clock: expected a local date"),
    ("clock, month 13", "clock: 2026-13-01T08:00:00\nsteps: []\n", "clock: expected a local date"),
    ("clock, year 0", "clock: 0000-01-01T00:00:00\nsteps: []\n", "clock: expected a local date"),
    ("wait, longer than a day", steps("wait: 86401s"), "wait: 86401s is longer than a day"),
    ("timeout 0", "timeout: 0s\nsteps: []\n", "timeout must be more than 0"),
    ("a pattern that is not one", steps('expect: {display: {matches: "(ab"}}'),
     "bad regular expression"),
    ("a key given twice", "steps: []\nsteps: []\n", "steps given twice"),
    ("line, a value out of range", steps("line: {port: com1, set: {baud: 0}}"),
     "set: line condition baud=0: expected a whole number"),
    ("line, a probability over 1", steps("line: {port: com1, change: {loss: 1.5}}"),
     "change: line condition loss=1.5"),
    ("line, a delay without its unit", steps("line: {port: com1, set: {delay: 50}}"),
     "set: line condition delay=50: expected a duration"),
    ("line, a delay past its limit", steps("line: {port: com1, set: {delay: 61s}}"),
     "line condition delay=61s"),
]


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """Every file of the tables, checked in one run: its name -> the check's messages."""
    folder = tmp_path_factory.mktemp("files")
    (folder / "app.lua").write_text("")
    paths = {}
    for table in (REFUSED, ACCEPTED, CHECK_ONLY):
        for row in table:
            path = folder / f"{len(paths)}.yaml"
            path.write_text(row[1], encoding="utf-8")
            paths[row[0]] = path
    run = subprocess.run([RUNNER, "--check", *map(str, paths.values())], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 2, run.stderr
    messages = {name: [line for line in run.stderr.splitlines() if line.startswith(f"{p}:")]
                for name, p in paths.items()}
    return messages


def data_of(text):
    return load_yaml(text)


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_scenarios_validate(path):
    VALIDATORS.accepts(data_of(path.read_text(encoding="utf-8")))


def test_the_check_accepts_the_examples():
    run = subprocess.run([RUNNER, "--check", *map(str, EXAMPLES)], capture_output=True,
                         text=True, timeout=60)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == f"{len(EXAMPLES)} scenario files checked: {len(EXAMPLES)} valid, 0 invalid\n"


@pytest.mark.parametrize("name,text,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_by_both(checked, name, text, message):
    assert any(message in line for line in checked[name]), checked[name]
    VALIDATORS.refuses(data_of(text))


@pytest.mark.parametrize("name,text", ACCEPTED, ids=[r[0] for r in ACCEPTED])
def test_accepted_by_both(checked, name, text):
    assert checked[name] == []
    VALIDATORS.accepts(data_of(text))


@pytest.mark.parametrize("name,text,message", CHECK_ONLY, ids=[r[0] for r in CHECK_ONLY])
def test_what_only_the_check_sees(checked, name, text, message):
    assert any(message in line for line in checked[name]), checked[name]
    VALIDATORS.accepts(data_of(text))


# Each place of a file where the check names what it knows: a file with an unknown name
# planted there, the check's list of the names it knows, and where the schema lists its own.
PLACES = [
    ("zzz: 1\nsteps: []\n", r"in the scenario \(known: (.*)\)", ["/properties"]),
    (steps("zzz: 1"), r"unknown step 'zzz' \(steps: (.*)\)", ["/properties/steps/items/properties"]),
    (steps("send: {port: com1, text: a, zzz: 1}"), r"in send \(known: (.*)\)",
     ["/properties/steps/items/properties/send/properties"]),
    (steps("send: {port: zzz, text: a}"), r"unknown port 'zzz' \(ports: (.*)\)",
     ["/properties/steps/items/properties/send/properties/port/enum"]),
    (steps("expect: {lamp: {}, zzz: 1}"), r"in expect \(known: (.*)\)",
     ["/properties/steps/items/properties/expect/properties"]),
    (steps("expect: {display: {zzz: 1, equals: a}}"), r"in display \(known: (.*)\)",
     ["/properties/steps/items/properties/expect/properties/display/anyOf/0/properties",
      "/properties/steps/items/properties/expect/properties/display/anyOf/1/items/properties"]),
    (steps("expect: {lamp: {zzz: on}}"), r"unknown lamp 'zzz' \(lamps: (.*)\)",
     ["/properties/steps/items/properties/expect/properties/lamp/properties"]),
    (steps("expect: {port: {zzz: {equals: a}}}"), r"unknown port 'zzz' \(ports: (.*)\)",
     ["/properties/steps/items/properties/expect/properties/port/properties"]),
    (steps("expect: {port: {com1: {equals: a, zzz: 1}}}"), r"in port line \(known: (.*)\)",
     [f"/properties/steps/items/properties/expect/properties/port/properties/{p}/properties"
      for p in ("com1", "com2", "int")]),
    (steps("expect: {cursor: {zzz: 1}}"), r"in cursor \(known: (.*)\)",
     ["/properties/steps/items/properties/expect/properties/cursor/properties"]),
    (steps("line: {port: com1, zzz: 1}"), r"in line \(known: (.*)\)",
     ["/properties/steps/items/properties/line/properties"]),
    (steps("line: {port: zzz, clear: true}"), r"unknown port 'zzz' \(ports: (.*)\)",
     ["/properties/steps/items/properties/line/properties/port/enum"]),
    (steps("key: Zzz"), r"unknown key 'Zzz' \(keys: (.*), or a code 1-255\)",
     ["/properties/steps/items/properties/key/anyOf/0/enum"]),
]


def names_at(pointer):
    part = at(SCHEMA, pointer)
    return list(part) if isinstance(part, dict) else part


def test_the_check_and_the_schema_know_the_same_names(tmp_path):
    """Walks both lists: a key or name the check knows that the schema does not (or the other
    way round) fails, and so does a mapping of the schema that no place here covers."""
    covered = set()
    for i, (text, pattern, pointers) in enumerate(PLACES):
        path = tmp_path / f"{i}.yaml"
        path.write_text(text)
        run = subprocess.run([RUNNER, "--check", str(path)], capture_output=True, text=True,
                             timeout=60)
        found = [m for m in map(re.compile(pattern).search, run.stderr.splitlines()) if m]
        assert len(found) == 1, (text, run.stderr)
        known = found[0].group(1).split(", ")
        for pointer in pointers:
            names = names_at(pointer)
            # A mapping's properties come in no order; an enumeration's in the check's.
            if pointer.endswith("/properties"):
                names, known = sorted(names), sorted(known)
            assert names == known, (pointer, text)
            covered.add(pointer)
    mappings = {pointer + "/properties" for pointer, part in subschemas(SCHEMA)
                if "properties" in part}
    assert mappings - covered == set(), "mappings of the schema that no place checks"


def sentences(text):
    return " ".join(text.split())


def test_every_key_has_the_docs_sentence():
    docs = sentences((SOURCE / "docs" / "scenarios.md").read_text(encoding="utf-8"))
    keys = [(pointer, part) for pointer, part in subschemas(SCHEMA)
            if re.search(r"/properties/[^/]+$", pointer)]
    assert len(keys) > 20
    for pointer, part in keys:
        # Lamps and ports are named from their tables; their parent's sentence is the docs'.
        if re.search(r"/(lamp|port)/properties/[^/]+$", pointer):
            assert part["description"], pointer
            continue
        assert sentences(part["markdownDescription"]) in docs, pointer
        assert part["description"] == part["markdownDescription"].replace("`", ""), pointer


def test_the_installed_schema_is_the_printed_one():
    assert DATA is not None, "DATA_DIR names the build's data folder"
    installed = json.loads((DATA / "scenario.schema.json").read_text(encoding="utf-8"))
    assert installed == SCHEMA
    assert SCHEMA["$schema"] == "http://json-schema.org/draft-07/schema#"


def strings_in(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for key, inner in value.items():
            yield key
            yield from strings_in(inner)
    elif isinstance(value, list):
        for inner in value:
            yield from strings_in(inner)


def test_the_patterns_read_alike_in_ecmascript():
    """Editors match the schemas' patterns as ECMAScript regular expressions (with the u flag),
    the validators here as Python's: every pattern of both schemas gives the same answer in
    both for every text of the tables above and a few more."""
    control = printed_schema("--print-control-schema")
    patterns = sorted({part["pattern"] for schema in (SCHEMA, control)
                       for _, part in subschemas(schema) if "pattern" in part})
    probes = {text for table in (REFUSED, ACCEPTED, CHECK_ONLY) for row in table
              for text in strings_in(load_yaml(row[1]))}
    probes |= {"", " 250ms ", "2 m", "1.5", "Enter\n", "enter", "F12", "0256", "-0", "007",
               "2026-01-01T08:00:00\n", "a\tb", "a\U0001F600", "\u00a0", "čšž€", "QUJD", "QUJD=="}
    probes = sorted(probes)
    expected = [[re.search(pattern, probe) is not None for probe in probes]
                for pattern in patterns]
    script = ("const [patterns, probes] = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
              "console.log(JSON.stringify(patterns.map(p => { const r = new RegExp(p, 'u');"
              " return probes.map(s => r.test(s)); })));")
    run = subprocess.run(["node", "-e", script], input=json.dumps([patterns, probes]),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    differing = [(pattern[:60], probe) for pattern, mine, theirs in
                 zip(patterns, expected, json.loads(run.stdout))
                 for probe, a, b in zip(probes, mine, theirs) if a != b]
    assert len(patterns) > 10 and differing == []
