"""Every message of the protocol tests checked against the control link's JSON Schema (the
file emulator-run --print-control-schema writes, named by CONTROL_SCHEMA): each message the
programs send (greeting, replies, events), each request answered ok, and each request refused
as no request at all (invalid_request, unknown_command), which the schema must refuse too.
Without CONTROL_SCHEMA nothing is checked (a run by hand)."""
import json
import os

import jsonschema

_PATH = os.environ.get("CONTROL_SCHEMA")
_SCHEMA = json.loads(open(_PATH, encoding="utf-8").read()) if _PATH else None
_VALIDATORS = {}


def _validator(definition):
    if definition not in _VALIDATORS:
        _VALIDATORS[definition] = jsonschema.Draft7Validator(
            {"definitions": _SCHEMA["definitions"], "$ref": f"#/definitions/{definition}"})
    return _VALIDATORS[definition]


def _errors(definition, instance):
    return [e.message for e in _validator(definition).iter_errors(instance)]


def received(message):
    """A message a program sent."""
    if _SCHEMA is None:
        return
    kind = "event" if "event" in message else "greeting" if "greeting" in message else "reply"
    errors = _errors(kind, message)
    assert not errors, f"the schema refuses the {kind} {message!r}: {errors}"


def answered(request, reply):
    """A request sent with its reply: an ok reply is the command's, and so is its request."""
    if _SCHEMA is None:
        return
    command = request.get("do")
    if "ok" in reply:
        for definition, instance in ((f"{command}.request", request), (f"{command}.reply", reply)):
            errors = _errors(definition, instance)
            assert not errors, f"the schema refuses {definition} {instance!r}: {errors}"
    elif reply["error"]["code"] in ("invalid_request", "unknown_command"):
        assert _errors("request", request), f"the schema accepts the refused {request!r}"
