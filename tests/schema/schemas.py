"""What the schema tests share: YAML read as editors read it, the schemas as emulator-run prints
them, and two JSON Schema validators written independently of each other (Python's jsonschema
and fastjsonschema, both from Debian), each of which must agree.

    EMULATOR_RUN   the program (emulator-run)
    SOURCE_DIR     the source tree (examples, docs)
    DATA_DIR       where the build put the installed data files (schemas, luacheck standard)
"""
import json
import os
import pathlib
import re
import subprocess
import urllib.parse

import fastjsonschema
import jsonschema
import yaml

RUNNER = os.environ.get("EMULATOR_RUN", "emulator-run")
SOURCE = pathlib.Path(os.environ.get("SOURCE_DIR", pathlib.Path(__file__).parents[2]))
DATA = pathlib.Path(os.environ["DATA_DIR"]) if "DATA_DIR" in os.environ else None


class Yaml12Loader(yaml.SafeLoader):
    """PyYAML with YAML 1.2's core schema, as the YAML language server reads files by default:
    `on`, `yes` and `2026-01-01T08:00:00` are texts, `013` is thirteen, `1:30` a text."""


Yaml12Loader.yaml_implicit_resolvers = {}
for tag, pattern, first in [
    ("null", r"^(?:~|null|Null|NULL|)$", ["~", "n", "N", ""]),
    ("bool", r"^(?:true|True|TRUE|false|False|FALSE)$", list("tTfF")),
    ("int", r"^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$", list("-+0123456789")),
    ("float", r"^(?:[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?"
              r"|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$", list("-+0123456789.")),
]:
    Yaml12Loader.add_implicit_resolver("tag:yaml.org,2002:" + tag, re.compile(pattern), first)


def _int12(loader, node):
    text = loader.construct_scalar(node)
    if text.startswith("0o"):
        return int(text[2:], 8)
    if text.startswith("0x"):
        return int(text[2:], 16)
    return int(text, 10)


Yaml12Loader.add_constructor("tag:yaml.org,2002:int", _int12)


def load_yaml(text):
    return yaml.load(text, Loader=Yaml12Loader)


def printed_schema(option):
    """The schema as `emulator-run OPTION` prints it."""
    run = subprocess.run([RUNNER, option], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    return json.loads(run.stdout)


class Validators:
    """Both validators over one schema: errors(instance) gives what each finds wrong."""

    def __init__(self, schema):
        jsonschema.Draft7Validator.check_schema(schema)
        self.jsonschema = jsonschema.Draft7Validator(schema)
        self.fast = fastjsonschema.compile(schema)

    def errors(self, instance):
        """(jsonschema's messages, fastjsonschema's message or None)."""
        found = [e.message for e in self.jsonschema.iter_errors(instance)]
        try:
            self.fast(instance)
            fast = None
        except fastjsonschema.JsonSchemaValueException as e:
            fast = e.message
        return found, fast

    def accepts(self, instance):
        found, fast = self.errors(instance)
        assert not found, found
        assert fast is None, fast

    def refuses(self, instance):
        found, fast = self.errors(instance)
        assert found, "jsonschema accepts it"
        assert fast is not None, "fastjsonschema accepts it"


def subschemas(schema, path=""):
    """Every schema inside one, with its JSON pointer."""
    yield path, schema
    for key, value in schema.items():
        if key in ("properties", "definitions"):
            for name, inner in value.items():
                yield from subschemas(inner, f"{path}/{key}/{name}")
        elif key in ("items", "not") and isinstance(value, dict):
            yield from subschemas(value, f"{path}/{key}")
        elif key in ("anyOf", "oneOf", "allOf"):
            for i, inner in enumerate(value):
                yield from subschemas(inner, f"{path}/{key}/{i}")


def at(schema, pointer):
    """The part of a schema at a JSON pointer."""
    for part in pointer.strip("/").split("/"):
        schema = schema[int(part)] if isinstance(schema, list) else schema[part]
    return schema


MODELINE = re.compile(r"# yaml-language-server: \$schema=(\S+)")


def recording_problem(path):
    """What is wrong with a scenario file the recorder wrote, against the schema its first
    line names (the build's or the installation's file): None when both validators accept it."""
    text = pathlib.Path(path).read_text(encoding="utf-8")
    named = MODELINE.fullmatch(text.split("\n", 1)[0])
    if not named:
        return f"the first line names no schema: {text.splitlines()[:1]}"
    reference = named.group(1)
    if reference.startswith("file://"):
        reference = urllib.parse.unquote(urllib.parse.urlsplit(reference).path)
    try:
        schema = json.loads(pathlib.Path(reference).read_text(encoding="utf-8"))
        Validators(schema).accepts(load_yaml(text))
    except (OSError, AssertionError) as e:
        return f"{reference}: {e}"
    return None
