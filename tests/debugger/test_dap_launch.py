"""emulator-run --dap driven as an editor drives it (dapclient.Client over the adapter's
standard input and output): a small application and a scenario per case, breakpoints, steps,
scopes, evaluation, the exception filters, a live reload and stepping back.

    EMULATOR_RUN=path/to/emulator-run
"""
import json
import os
import textwrap
import time

import pytest

import dapclient


def write(folder, name, text):
    path = folder / name
    path.write_text(textwrap.dedent(text).lstrip("\n"))
    return path


@pytest.fixture
def client():
    clients = []

    def make(**kwargs):
        c = dapclient.Client(**kwargs)
        clients.append(c)
        return c

    yield make
    for c in clients:
        c.kill()


def launch(client, tmp_path, app, steps, breakpoints=(), filters=(), **arguments):
    """A session on the application (text) and scenario steps (YAML text), with breakpoints
    (lines or dicts) in the application."""
    app_path = write(tmp_path, "app.lua", app)
    scenario = write(
        tmp_path, "scenario.yaml",
        "name: debugged\napp: app.lua\nsteps:\n" + textwrap.dedent(steps).lstrip("\n"))
    c = client()
    c.start(breakpoints={app_path: list(breakpoints)} if breakpoints else None, filters=filters,
            scenario=str(scenario), **arguments)
    return c, app_path, scenario


KEY_APP = """
    -- counts the keys
    local count = 0
    function on_key(code, char)
      count = count + 1
      local doubled = code * 2
      terminal.display.write(0, 0, "key " .. count)
    end
"""
TWO_KEYS = """
    - wait: 100ms
    - type: A
    - type: B
    - expect: {display: {line: 0, equals: key 2}}
"""


def test_a_breakpoint_in_on_key_stops_with_its_frame_and_the_run_then_passes(client, tmp_path):
    c, app, _ = launch(client, tmp_path, KEY_APP, TWO_KEYS, breakpoints=[6])
    stop = c.stopped()
    assert stop["reason"] == "breakpoint"
    assert stop["threadId"] == 1 and stop["hitBreakpointIds"]
    frame = c.frames()[0]
    assert (frame["name"], frame["line"], frame["source"]["path"]) == ("on_key", 6, str(app))
    assert c.ok("threads")["threads"] == [{"id": 1, "name": "terminal application"}]
    assert c.scope("Locals")["code"]["value"] == "65"
    c.ok("continue", threadId=1)
    assert c.stopped()["reason"] == "breakpoint"
    assert c.scope("Locals")["char"]["value"] == '"B"'
    c.ok("continue", threadId=1)
    assert c.finish() == (0, 0)
    assert any(line.startswith("PASS ") for line in c.outputs("stdout"))


@pytest.mark.parametrize("point, stops", [
    pytest.param({"line": 4, "condition": "i % 2 == 0"}, [2, 4], id="condition"),
    pytest.param({"line": 4, "hitCondition": "3"}, [3], id="hit count"),
    pytest.param({"line": 4, "hitCondition": ">=4"}, [4, 5], id="hit count from"),
    pytest.param({"line": 4, "condition": "i > 1", "hitCondition": "%2"}, [3, 5],
                 id="condition and hit count"),
])
def test_conditions_and_hit_counts(client, tmp_path, point, stops):
    app = """
        function on_key(code)
          local total = 0
          for i = 1, 5 do
            total = total + i
          end
          terminal.display.write(0, 0, "total " .. total)
        end
    """
    steps = "- type: k\n- expect: {display: {line: 0, equals: total 15}}\n"
    c, _, _ = launch(client, tmp_path, app, steps, breakpoints=[point])
    seen = []
    for _ in stops:
        c.stopped()
        seen.append(int(c.scope("Locals")["i"]["value"]))
        c.ok("continue", threadId=1)
    assert seen == stops
    assert c.finish()[0] == 0


def test_a_log_point_writes_and_never_stops(client, tmp_path):
    c, app, _ = launch(client, tmp_path, KEY_APP, TWO_KEYS,
                       breakpoints=[{"line": 6, "logMessage": "key {char} makes {doubled}"}])
    assert c.finish()[0] == 0
    assert not [e for e in c.events if e["event"] == "stopped"]
    logged = [e["body"] for e in c.events
              if e["event"] == "output" and e["body"]["category"] == "console"
              and "makes" in e["body"]["output"]]
    assert [b["output"] for b in logged] == ["key A makes 130\n", "key B makes 132\n"]
    assert logged[0]["source"]["path"] == str(app) and logged[0]["line"] == 6


def test_a_breakpoint_on_a_comment_moves_to_the_next_line_with_code(client, tmp_path):
    app = write(tmp_path, "app.lua", KEY_APP)
    write(tmp_path, "scenario.yaml", "app: app.lua\nsteps:\n" + textwrap.dedent(TWO_KEYS))
    c = client()
    c.ok("initialize", adapterID="tavrik")
    c.ok("launch", scenario=str(tmp_path / "scenario.yaml"))
    placed = c.set_breakpoints(app, [1, 4, 30])
    assert [(b["verified"], b.get("line")) for b in placed] == [(True, 2), (True, 4),
                                                              (False, None)]
    assert "no code" in placed[2]["message"]
    # Line 2 (local count = 0) runs when the application starts.
    c.ok("configurationDone")
    stop = c.stopped()
    assert stop["hitBreakpointIds"] == [placed[0]["id"]]
    assert c.frames()[0]["line"] == 2
    c.ok("disconnect")
    assert c.wait() == 1  # interrupted


TIMER_APP = """
    local shown = 0
    local function on_timer()
      shown = shown + 1
      terminal.display.write(1, 0, "timer " .. shown)
    end
    function on_key(code)
      local n = code
      terminal.after(100, on_timer)
      terminal.display.write(0, 0, "key " .. n)
    end
"""


def test_stepping_over_into_and_out_of_a_timer_callback(client, tmp_path):
    steps = """
        - type: a
        - expect: {display: {line: 1, equals: timer 1}}
    """
    c, _, _ = launch(client, tmp_path, TIMER_APP, steps, breakpoints=[7])
    seen = []

    def step(command):
        c.ok(command, threadId=1)
        stop = c.stopped()
        frame = c.frames()[0]
        seen.append((stop["reason"], frame["name"], frame["line"]))

    c.stopped()
    step("next")      # over the timer's setting
    step("next")
    step("next")      # the end of on_key
    step("next")      # out to the library: the next line run is the timer's, 100 ms on
    step("stepIn")
    assert seen == [("step", "on_key", 8), ("step", "on_key", 9), ("step", "on_key", 10),
                    ("step", "on_timer", 3), ("step", "on_timer", 4)]
    # Out of the timer to the library: nothing else runs, and the scenario ends.
    c.ok("stepOut", threadId=1)
    assert c.finish()[0] == 0
    assert len([e for e in c.events if e["event"] == "stopped"]) == 6


def test_locals_upvalues_globals_and_a_nested_table(client, tmp_path):
    app = """
        settings = {name = "scale", limits = {low = 1, high = 9}}
        local presses = 0
        function on_key(code)
          presses = presses + 1
          local here = {code, settings.limits}
          terminal.display.write(0, 0, "ok")
        end
    """
    steps = "- type: a\n- expect: {display: {line: 0, equals: ok}}\n"
    c, _, _ = launch(client, tmp_path, app, steps, breakpoints=[6])
    c.stopped()
    frame = c.frames()[0]["id"]
    names = [s["name"] for s in c.ok("scopes", frameId=frame)["scopes"]]
    assert names == ["Locals", "Upvalues", "Globals"]
    local = c.scope("Locals")
    assert local["code"]["value"] == "97"
    here = c.variables(local["here"]["variablesReference"])
    assert here["[1]"]["value"] == "97"
    limits = c.variables(here["[2]"]["variablesReference"])
    assert (limits["low"]["value"], limits["high"]["value"]) == ("1", "9")
    assert c.scope("Upvalues")["presses"]["value"] == "1"
    globals_ = c.scope("Globals")
    assert sorted(globals_) == ["on_key", "settings"]
    assert globals_["settings"]["type"] == "table"
    c.ok("continue", threadId=1)
    assert c.finish()[0] == 0


@pytest.mark.parametrize("expression, result, error", [
    pytest.param("count * 10 + code", "75", None, id="an expression"),
    pytest.param("(function() while true do end end)()", None, "budget exceeded",
                 id="a loop stopped by the budget"),
    pytest.param("count +", None, "unexpected symbol", id="an expression that does not parse"),
    pytest.param("os.execute('true')", None, "attempt to call", id="the sandbox stays closed"),
])
def test_evaluate_in_the_paused_frame(client, tmp_path, expression, result, error):
    c, _, _ = launch(client, tmp_path, KEY_APP, TWO_KEYS, breakpoints=[6])
    c.stopped()
    answer = c.request("evaluate", expression=expression, frameId=c.frames()[0]["id"],
                       context="repl")
    if result is not None:
        assert answer["success"], answer
        assert answer["body"]["result"] == result
    else:
        assert not answer["success"]
        assert error in answer["message"]
    # The application goes on as before.
    c.ok("setBreakpoints", source={"path": str(tmp_path / "app.lua")}, breakpoints=[])
    c.ok("continue", threadId=1)
    assert c.finish()[0] == 0


def test_failed_expectations_stop_at_the_step_with_the_terminal_scope(client, tmp_path):
    steps = """
        - type: A
        - expect: {display: {line: 0, equals: key 1}}
        - type: B
        - expect: {display: {line: 0, equals: key 3}, within: 200ms}
        - type: C
    """
    c, _, scenario = launch(client, tmp_path, KEY_APP, steps, filters=["expectations"])
    stop = c.stopped()
    assert stop["reason"] == "exception"
    assert "did not hold within 200 ms" in stop["text"] or "did not hold" in stop["text"]
    frame = c.frames()[0]
    assert (frame["source"]["path"], frame["line"]) == (str(scenario), 7)
    scopes = [s["name"] for s in c.ok("scopes", frameId=frame["id"])["scopes"]]
    assert scopes[0] == "Terminal"
    terminal = c.scope("Terminal")
    assert terminal["line 0"]["value"] == '"key 2"'
    assert terminal["online"]["value"] == "on"
    info = c.ok("exceptionInfo", threadId=1)
    assert info["exceptionId"] == "expectation"
    # The report comes after the client goes on.
    assert not any(line.startswith("FAIL") for line in c.outputs())
    c.ok("continue", threadId=1)
    assert c.finish()[0] == 1
    report = "".join(c.outputs("stdout"))
    assert "scenario.yaml:7" in report and "key 2" in report


def test_application_errors_stop_where_raised_with_the_stack(client, tmp_path):
    app = """
        local function check(v)
          if v > 100 then
            error("too big: " .. v)
          end
        end
        function on_key(code)
          pcall(error, "caught by the application")
          check(code)
        end
    """
    steps = "- type: z\n- wait: 100ms\n"
    c, _, _ = launch(client, tmp_path, app, steps, filters=["errors"])
    stop = c.stopped()
    assert stop["reason"] == "exception"
    assert "too big: 122" in stop["text"]
    frames = [(f["name"], f["line"]) for f in c.frames()]
    assert frames[1:3] == [("check", 3), ("on_key", 8)]
    assert "too big: 122" in c.ok("exceptionInfo", threadId=1)["description"]
    c.ok("continue", threadId=1)
    assert c.finish()[0] == 1
    assert any("too big: 122" in line for line in c.outputs("stderr"))


def test_a_live_reload_keeps_breakpoints_checked_on_the_new_text(client, tmp_path):
    app_text = """
        function on_key(code)
          local a = code
          terminal.display.write(0, 0, "old " .. a)
        end
    """
    steps = """
        - type: a
        - wait: 2s
        - type: b
        - expect: {display: {line: 0, equals: new 98}}
    """
    c, app, _ = launch(client, tmp_path, app_text, steps, breakpoints=[3])
    c.stopped()
    assert c.frames()[0]["line"] == 3
    # The file changes while the application is stopped: line 3 becomes a comment.
    before = app.stat().st_mtime
    app.write_text("function on_key(code)\n  local a = code\n  -- now a comment\n"
                   "  terminal.display.write(0, 0, 'new ' .. a)\nend\n")
    os.utime(app, (before + 1, before + 1))
    c.ok("continue", threadId=1)
    moved = c.event("breakpoint")
    assert moved["reason"] == "changed" and moved["breakpoint"]["line"] == 4
    c.stopped()
    assert c.frames()[0]["line"] == 4
    c.ok("continue", threadId=1)
    assert c.finish()[0] == 0


def test_step_back_returns_to_the_previous_line_with_the_earlier_values(client, tmp_path):
    app = """
        local total = 0
        function on_key(code)
          total = total + code
          local shown = "total " .. total
          terminal.display.write(0, 0, shown)
        end
    """
    steps = """
        - type: a
        - wait: 30s
        - type: b
        - expect: {display: {line: 0, equals: total 195}}
    """
    c, _, _ = launch(client, tmp_path, app, steps, breakpoints=[4])
    assert c.stopped()["reason"] == "breakpoint"
    c.ok("continue", threadId=1)
    c.stopped()  # the second key
    assert c.scope("Upvalues")["total"]["value"] == "195"
    c.ok("next", threadId=1)
    c.stopped()
    assert c.frames()[0]["line"] == 5
    assert c.scope("Locals")["shown"]["value"] == '"total 195"'
    # Back to line 4: shown not made yet.
    c.ok("stepBack", threadId=1)
    stop = c.stopped()
    assert stop["reason"] == "step"
    assert c.frames()[0]["line"] == 4
    assert "shown" not in c.scope("Locals")
    # Back again: line 3, before the second key was added.
    c.ok("stepBack", threadId=1)
    c.stopped()
    assert c.frames()[0]["line"] == 3
    assert c.scope("Upvalues")["total"]["value"] == "97"
    # Back to the breakpoint of the first key, then forward as usual.
    c.ok("reverseContinue", threadId=1)
    stop = c.stopped()
    assert stop["reason"] == "breakpoint"
    assert c.scope("Upvalues")["total"]["value"] == "97"
    c.ok("continue", threadId=1)
    c.stopped()
    c.ok("continue", threadId=1)
    assert c.finish()[0] == 0
    # Nothing of the replays was shown twice.
    assert len([line for line in c.outputs("stdout") if line.startswith("PASS")]) == 1


def test_stop_on_entry_and_pause(client, tmp_path):
    steps = "- wait: 5s\n- type: a\n"
    c, _, _ = launch(client, tmp_path, KEY_APP, steps, stopOnEntry=True)
    stop = c.stopped()
    assert stop["reason"] == "entry"
    assert c.frames()[0]["name"] == "main chunk"
    c.ok("continue", threadId=1)
    c.finish()


def test_requests_sent_in_one_piece_are_answered_while_stopped(client, tmp_path):
    """An editor may write several requests at once: those after the one that stops the
    application are answered while it is stopped."""
    write(tmp_path, "app.lua", KEY_APP)
    scenario = write(tmp_path, "scenario.yaml", "app: app.lua\nsteps:\n- type: a\n")
    c = client()
    requests = [("initialize", {"adapterID": "tavrik"}),
                ("launch", {"scenario": str(scenario), "stopOnEntry": True}),
                ("configurationDone", {}), ("threads", {}), ("stackTrace", {"threadId": 1})]
    data = b""
    for seq, (command, arguments) in enumerate(requests, 1):
        body = json.dumps({"seq": seq, "type": "request", "command": command,
                           "arguments": arguments}).encode()
        data += b"Content-Length: %d\r\n\r\n" % len(body) + body
    c.write(data)
    c.seq = len(requests)
    assert c.response(5)["body"]["stackFrames"][0]["name"] == "main chunk"
    assert c.stopped()["reason"] == "entry"
    c.ok("continue", threadId=1)
    assert c.finish()[0] == 0


# ---- Bad input ----------------------------------------------------------------------------

def started(client):
    c = client()
    c.ok("initialize", adapterID="tavrik")
    c.event("initialized")
    return c


@pytest.mark.parametrize("body, message", [
    pytest.param(b"{not json", "not JSON", id="invalid JSON"),
    pytest.param(b"[1, 2]", "not a JSON object", id="not an object"),
    pytest.param(b'{"seq": 5, "type": "request", "command": "fly"}', "unknown command",
                 id="unknown command"),
    pytest.param(b'{"seq": 5, "type": "event", "event": "x"}', "not a request",
                 id="not a request"),
])
def test_bad_messages_get_an_error_response_and_the_session_goes_on(client, body, message):
    c = started(client)
    c.send_raw(body)
    answer = c.read()
    assert answer["type"] == "response" and not answer["success"]
    assert message in answer["message"]
    assert c.ok("threads")["threads"][0]["id"] == 1


def test_a_request_before_initialize_is_refused(client):
    c = client()
    answer = c.request("threads")
    assert not answer["success"] and "initialize" in answer["message"]
    c.ok("initialize", adapterID="tavrik")


@pytest.mark.parametrize("raw, why", [
    pytest.param(b"Content-Length: 50\r\n\r\n{}", "ended inside a message", id="a length that lies"),
    pytest.param(b"Content-Length: 8388609\r\n\r\n", "over the limit of 8388608",
                 id="a length just over the limit"),
    pytest.param(b"Content-Length: 99999999999\r\n\r\n", "not a number", id="eleven digits"),
    pytest.param(b"Content-Length: -3\r\n\r\n", "not a number", id="a negative length"),
    pytest.param(b"no colon here\r\n\r\n", "not \"Name: value\"", id="a header that is not one"),
    pytest.param(b"X-Other: 1\r\n\r\n{}", "without Content-Length", id="no length"),
    pytest.param(b"Content-Length: " + b"1" * 5000, "header longer", id="an endless header"),
])
def test_broken_framing_closes_clearly(client, raw, why):
    c = started(client)
    c.write(raw)
    c.close_input()
    c.drain(dapclient.TIMEOUT)
    assert c.closed
    assert c.wait() is not None
    said = [e["body"]["output"] for e in c.events if e["event"] == "output"]
    assert any(why in line for line in said), said


THREADS = b'{"seq": 9, "type": "request", "command": "threads"}'


def header_of(size, body):
    """A header section of exactly size bytes (its lines with their line ends) for body."""
    first = b"Content-Length: %d\r\n" % len(body)
    fill = size - len(first) - len(b"X-Fill: \r\n")
    return first + b"X-Fill: " + b"a" * fill + b"\r\n"


def test_the_header_limit_at_and_over_it(client):
    c = started(client)
    c.write(header_of(4096, THREADS) + b"\r\n" + THREADS)
    answer = c.read()
    assert answer["command"] == "threads" and answer["success"]
    c.write(header_of(4097, THREADS) + b"\r\n" + THREADS)
    c.drain(dapclient.TIMEOUT)
    assert c.closed
    assert any("header longer than 4096" in line for line in c.outputs("stderr"))


def test_a_body_at_the_length_limit_is_read(client):
    c = started(client)
    body = b"[" + b" " * (8 * 1024 * 1024 - 2) + b"]"
    c.send_raw(body)
    answer = c.read()
    assert not answer["success"] and "not a JSON object" in answer["message"]
    assert c.ok("threads")["threads"]


def test_a_breakpoint_in_a_missing_file_is_not_verified(client, tmp_path):
    write(tmp_path, "app.lua", KEY_APP)
    write(tmp_path, "scenario.yaml", "app: app.lua\nsteps:\n- type: a\n")
    c = started(client)
    c.ok("launch", scenario=str(tmp_path / "scenario.yaml"))
    placed = c.set_breakpoints(tmp_path / "missing.lua", [3])
    assert not placed[0]["verified"] and "cannot read" in placed[0]["message"]


@pytest.mark.parametrize("arguments, message", [
    pytest.param({}, "needs \"scenario\"", id="no scenario"),
    pytest.param({"scenario": "/nonexistent/x.yaml"}, "cannot be played", id="missing file"),
    pytest.param({"scenario": "S", "app": "/nonexistent/app.lua"}, "cannot read",
                 id="missing app"),
    pytest.param({"scenario": "S", "realTime": "yes"}, "true or false", id="bad realTime"),
])
def test_a_launch_that_cannot_run_is_refused(client, tmp_path, arguments, message):
    scenario = write(tmp_path, "s.yaml", "steps:\n- type: a\n")
    arguments = {k: (str(scenario) if v == "S" else v) for k, v in arguments.items()}
    c = started(client)
    answer = c.request("launch", **arguments)
    assert not answer["success"] and message in answer["message"], answer


def test_evaluate_and_stack_while_running_are_refused(client, tmp_path):
    c, _, _ = launch(client, tmp_path, KEY_APP, "- wait: 10s\n", realTime=True)
    for command, args in (("stackTrace", {"threadId": 1}), ("evaluate", {"expression": "1"})):
        answer = c.request(command, **args)
        assert not answer["success"] and "running" in answer["message"]
    c.ok("terminate")
    assert c.finish()[0] == 1


def test_the_end_of_the_clients_stream_ends_a_stopped_run(client, tmp_path):
    c, _, _ = launch(client, tmp_path, KEY_APP, TWO_KEYS, breakpoints=[6])
    c.stopped()
    started_at = time.monotonic()
    c.close_input()
    assert c.wait() == 1
    assert time.monotonic() - started_at < 10
