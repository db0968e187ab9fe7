"""The plugin's fixtures as a user's suite gets them: `terminal` started at once (or in real
time with --tavrik-real-start), the factory `terminals`, and --tavrik-reuse's one terminal a
session, restarted before each test, with pytest-xdist workers never sharing one."""
import json

import pytest

from tavrik.pytest_plugin import MAX_TERMINALS


def test_terminals_are_apart(terminals):
    made = terminals(3)
    assert len(made) == 3
    assert len({t.path for t in made}) == 3
    assert len({t.port_path("com1") for t in made}) == 3
    assert len({t.server.proc.pid for t in made}) == 3
    for term in made:
        assert term.state()["online"]
    made[1].key("F1")
    made[1].expect(lamp={"out1": True})
    assert [t.state()["lamps"]["out1"] for t in made] == [False, True, False]
    more = terminals(1)
    assert len(terminals.made) == 4 and terminals.made[3] is more[0]


@pytest.mark.parametrize("count,error", [
    (0, ValueError), (-1, ValueError), (MAX_TERMINALS + 1, ValueError), ("2", TypeError),
    (2.0, TypeError), (True, TypeError)])
def test_terminals_refuses(terminals, count, error):
    with pytest.raises(error):
        terminals(count)
    assert terminals.made == []


def test_terminals_limit_counts_all_made(terminals):
    terminals(2)
    with pytest.raises(ValueError, match=r"\(2 made already\)"):
        terminals(MAX_TERMINALS - 1)
    assert len(terminals(MAX_TERMINALS - 2)) == MAX_TERMINALS - 2
    with pytest.raises(ValueError):
        terminals(1)


START_TIMES = """
import json, os

def test_start(terminal, tmp_path_factory):
    online = [l for l in terminal.lines("int") if l["text"] == "ONLINE ON"]
    print("ONLINE", json.dumps(online[0]["time"]))
"""


@pytest.mark.parametrize("options,real", [((), False), (("--tavrik-real-start",), True)])
def test_terminal_starts_at_once_unless_asked(run_suite, options, real):
    result = run_suite(START_TIMES, "-s", *options)
    assert result.returncode == 0, result.stdout + result.stderr
    online = json.loads(result.stdout.split("ONLINE ", 1)[1].split()[0])
    # The milliseconds from the program's start to online: its real second, or none.
    assert (online >= 950) if real else (online < 900), online


# Each test notes which server and worker it got and what it found at its start, then leaves
# the terminal changed for the next.
REUSED = """
import json, os, pytest

@pytest.mark.parametrize("n", range(6))
def test_it(terminal, n):
    state = terminal.state()
    terminal.subscribe("lamp")
    found = {"n": n, "pid": terminal.server.proc.pid, "path": terminal.path,
             "worker": os.environ.get("PYTEST_XDIST_WORKER", "main"),
             "out1": state["lamps"]["out1"], "inputs": state["inputs"],
             "online": state["online"], "line": state["display"][3],
             "events": list(terminal.events(timeout=0.05))}
    with open(os.environ["NOTES"], "a") as notes:
        notes.write(json.dumps(found) + "\\n")
    terminal.key("F1")
    terminal.inputs(3)
    terminal.type("12")
    terminal.expect(lamp={"out1": True})
"""


def _notes(tmp_path, run_suite, *options, monkeypatch):
    notes = tmp_path / "notes.jsonl"
    monkeypatch.setenv("NOTES", str(notes))
    result = run_suite(REUSED, *options)
    assert result.returncode == 0, result.stdout + result.stderr
    return [json.loads(line) for line in notes.read_text().splitlines()]


@pytest.mark.parametrize("workers", [None, 2])
def test_reuse_restarts_one_terminal_a_session(tmp_path, run_suite, monkeypatch, workers):
    options = ["--tavrik-reuse"] + (["-n", str(workers)] if workers else [])
    notes = _notes(tmp_path, run_suite, *options, monkeypatch=monkeypatch)
    assert sorted(n["n"] for n in notes) == list(range(6))
    # Each test found the terminal restarted: online, own screen, out1 off, inputs off, and
    # none of the test before's subscriptions.
    for note in notes:
        assert (note["online"], note["out1"], note["inputs"], note["line"], note["events"]) \
            == (True, False, [], "", []), note
    by_worker = {}
    for note in notes:
        by_worker.setdefault(note["worker"], set()).add((note["pid"], note["path"]))
    assert len(by_worker) == (workers or 1)
    # One terminal a worker, and no worker's terminal another's.
    assert all(len(served) == 1 for served in by_worker.values()), by_worker
    assert len(set().union(*by_worker.values())) == len(by_worker)


def test_without_reuse_each_test_its_own_terminal(tmp_path, run_suite, monkeypatch):
    notes = _notes(tmp_path, run_suite, "-n", "2", monkeypatch=monkeypatch)
    assert len({n["pid"] for n in notes}) == 6
    assert len({n["path"] for n in notes}) == 6


def test_reuse_starts_again_after_a_test_quits_it(run_suite):
    result = run_suite("def test_quits(terminal):\n"
                       "    terminal.quit()\n"
                       "def test_after(terminal):\n"
                       "    assert terminal.state()['online']\n", "--tavrik-reuse")
    assert result.returncode == 0, result.stdout + result.stderr


def test_failure_report_of_each_terminal(run_suite):
    result = run_suite("def test_two(terminals):\n"
                       "    first, second = terminals(2)\n"
                       "    second.type('77')\n"
                       "    second.expect(display={'line': 3, 'equals': '77'})\n"
                       "    assert False, 'the host saw two terminals'\n")
    assert result.returncode == 1, result.stdout
    assert "tavrik terminal 1" in result.stdout and "tavrik terminal 2" in result.stdout
    second = result.stdout.split("tavrik terminal 2", 1)[1]
    assert "|77                  |" in second
    first = result.stdout.split("tavrik terminal 1", 1)[1].split("tavrik terminal 2", 1)[0]
    assert "|77" not in first
