"""emulator-run --coverage FILE as a whole program over the real library: the exact counts of
small applications played by scenario files (a timer, on_receive, a coroutine, a function
never called, a statement over lines, a line after an application error), one record per
application over all the files, the same counts with -j 3 and from two --shard runs merged by
lcov -a; every tracefile read by lcov --summary, one made into a report by genhtml; the served
terminal's counts written at quit and at SIGTERM, a live reload starting a file's counts
afresh; a path that cannot be written, and a library without the extension, refused at start.

    EMULATOR_RUN=build/runner/emulator-run STANDIN_DIR=build/tests/standin \
        python3 -m pytest tests/runner/test_coverage.py
"""
import os
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "control"))
from controlclient import Served  # noqa: E402

RUNNER = os.environ.get("EMULATOR_RUN", "emulator-run")
STANDIN_DIR = os.environ.get("STANDIN_DIR")

# Each application with the scenario that plays it and the counts it must give: every line Lua
# can stop on and every function's entries. A line counts each time the script comes to it: a
# function is made at its last line and stored at its first (a local one only made), a call
# over two lines moves between them, and the file's last line also ends its main chunk.
APPS = {
    "timer": (
        "local ticks = 0\n"                  # 1
        "terminal.every(100, function()\n"   # 2
        "  ticks = ticks + 1\n"              # 3
        "  print('tick ' .. ticks)\n"        # 4
        "end)\n",                            # 5
        "- expect: {port: {int: {equals: tick 3}}, within: 1s}\n",
        {1: 1, 2: 2, 3: 3, 4: 3, 5: 5},
        {"main chunk": 1, "function@2": 3}),
    "receive": (
        "function on_receive(port, text)\n"  # 1
        "  print(port .. ':' .. text)\n"     # 2
        "end\n"                              # 3
        "function on_key(code)\n"            # 4
        "  print(code)\n"                    # 5
        "end\n",                             # 6
        "- send: {port: com1, text: a}\n"
        "- expect: {port: {int: {equals: 'com1:a'}}}\n"
        "- send: {port: com2, text: b}\n"
        "- expect: {port: {int: {equals: 'com2:b'}}}\n",
        {1: 1, 2: 2, 3: 3, 4: 1, 5: 0, 6: 2},
        {"main chunk": 1, "on_receive": 2, "on_key": 0}),
    "coroutine": (
        "local gen = coroutine.wrap(function()\n"  # 1
        "  for i = 1, 3 do\n"                      # 2
        "    coroutine.yield(i)\n"                 # 3
        "  end\n"                                  # 4: a numeric for's end is its first line
        "end)\n"                                   # 5
        "function on_key()\n"                      # 6
        "  print('got ' .. gen())\n"               # 7
        "end\n",                                   # 8
        "- type: a\n"
        "- expect: {port: {int: {equals: got 1}}}\n"
        "- type: b\n"
        "- expect: {port: {int: {equals: got 2}}}\n",
        {1: 2, 2: 2, 3: 2, 5: 1, 6: 1, 7: 2, 8: 4},
        {"main chunk": 1, "function@1": 1, "on_key": 2}),
    "never": (
        "local function unused(a)\n"  # 1
        "  if a then\n"               # 2
        "    return 1\n"              # 3
        "  end\n"                     # 4
        "  return 2\n"                # 5
        "end\n"                       # 6
        "print('loaded',\n"           # 7
        "  'twice')\n",               # 8
        "- expect: {port: {int: {contains: twice}}}\n",
        {2: 0, 3: 0, 5: 0, 6: 1, 7: 2, 8: 2},
        {"main chunk": 1, "unused": 0}),
    # A scenario after it starts on a clock of its own, which this one must not see.
    "clock": (
        "function on_clock()\n"       # 1
        "  print(os.date('%S'))\n"    # 2
        "end\n",                      # 3
        "- expect: {port: {int: {equals: '02'}}, within: 3s}\n",
        {1: 1, 2: 2, 3: 4},
        {"main chunk": 1, "on_clock": 2}),
    "error": (
        "function on_key(code)\n"  # 1
        "  print('before')\n"      # 2
        "  error('stop')\n"        # 3
        "  print('after')\n"       # 4
        "end\n",                   # 5
        "- type: a\n"
        "- expect: {port: {int: {equals: never}}}\n",  # the error fails the scenario first
        {1: 1, 2: 1, 3: 1, 4: 0, 5: 2},
        {"main chunk": 1, "on_key": 1}),
}


def read_tracefile(path):
    """The tracefile's counts by file: DA and FNDA, and FN's lines; lcov --summary must read it
    too."""
    summary = subprocess.run(["lcov", "--summary", str(path)], capture_output=True, text=True)
    assert summary.returncode == 0, summary.stdout + summary.stderr
    assert "lines......:" in summary.stdout + summary.stderr
    files = {}
    record = None
    for line in open(path, encoding="utf-8"):
        kind, _, value = line.rstrip("\n").partition(":")
        if kind == "SF":
            record = files.setdefault(value, {"DA": {}, "FNDA": {}, "FN": {}})
        elif kind == "DA":
            number, count = value.split(",")[:2]
            record["DA"][int(number)] = record["DA"].get(int(number), 0) + int(count)
        elif kind == "FNDA":
            count, name = value.split(",", 1)
            record["FNDA"][name] = record["FNDA"].get(name, 0) + int(count)
        elif kind == "FN":
            number, name = value.split(",", 1)
            record["FN"][name] = int(number)
        elif kind == "end_of_record":
            record = None
    return files


@pytest.fixture
def played(tmp_path):
    """The applications and a scenario file for each (the timer twice), and a runner."""
    files = []
    for name, (script, steps, _, _) in APPS.items():
        (tmp_path / f"{name}.lua").write_text(script)
        for copy in (["", "-again"] if name == "timer" else [""]):
            scenario = tmp_path / f"{name}{copy}.yaml"
            scenario.write_text(f"app: {name}.lua\ntimeout: 10s\nsteps:\n{steps}")
            files.append(str(scenario))
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path))

    def run(*args):
        return subprocess.run([RUNNER, *args], capture_output=True, text=True, env=env,
                              timeout=120)
    return tmp_path, files, run


def expected_counts(folder):
    counts = {}
    for name, (_, _, lines, functions) in APPS.items():
        times = 2 if name == "timer" else 1  # played by two files: summed
        counts[str(folder / f"{name}.lua")] = (
            {line: count * times for line, count in lines.items()},
            {function: count * times for function, count in functions.items()})
    return counts


def counts_of(files):
    return {path: (record["DA"], record["FNDA"]) for path, record in files.items()}


def test_counts_of_every_application_over_the_files(played):
    folder, files, run = played
    result = run("--coverage", str(folder / "all.info"), *files)
    # The application error fails its scenario; the counts are written all the same.
    assert result.returncode == 1, result.stdout + result.stderr
    assert "application error: error.lua:3: stop" in result.stderr
    traced = read_tracefile(folder / "all.info")
    assert counts_of(traced) == expected_counts(folder)
    assert traced[str(folder / "receive.lua")]["FN"] == {"main chunk": 1, "on_receive": 1,
                                                         "on_key": 4}
    assert open(folder / "all.info").read().startswith(f"TN:emulator_run\nSF:{folder}/")


def test_workers_and_shards_give_the_counts_of_one_run(played):
    folder, files, run = played
    assert run("-j", "3", "--coverage", str(folder / "jobs.info"), *files).returncode == 1
    assert counts_of(read_tracefile(folder / "jobs.info")) == expected_counts(folder)
    for share in ("1/2", "2/2"):
        run("--shard", share, "--coverage", str(folder / f"shard{share[0]}.info"), *files)
    merged = subprocess.run(["lcov", "-q", "-a", str(folder / "shard1.info"), "-a",
                             str(folder / "shard2.info"), "-o", str(folder / "merged.info")],
                            capture_output=True, text=True)
    assert merged.returncode == 0, merged.stderr
    for part in ("shard1.info", "shard2.info", "merged.info"):
        read_tracefile(folder / part)
    assert counts_of(read_tracefile(folder / "merged.info")) == expected_counts(folder)


def test_genhtml_makes_a_report_without_warnings(played):
    folder, files, run = played
    run("--coverage", str(folder / "all.info"), *files)
    report = subprocess.run(["genhtml", "-o", str(folder / "html"), str(folder / "all.info")],
                            capture_output=True, text=True)
    assert report.returncode == 0, report.stderr
    assert "WARNING" not in report.stdout + report.stderr, report.stdout + report.stderr
    assert "functions..: 85.7% (12 of 14 functions)" in report.stdout
    assert (folder / "html" / "index.html").exists()


def test_a_scenario_run_without_lua_writes_an_empty_tracefile(tmp_path):
    scenario = tmp_path / "builtin.yaml"
    scenario.write_text("steps:\n- expect: {lamp: {online: on}, within: 3s}\n")
    result = subprocess.run([RUNNER, "--coverage", str(tmp_path / "out.info"), str(scenario)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out.info").read_bytes() == b""


# The served terminal ---------------------------------------------------------------------------

def serve_counted(tmp_path, script):
    (tmp_path / "app.lua").write_text(script)
    served = Served(tmp_path, "--com1", "none", "--com2", "none", "--int", "none", "--app",
                    str(tmp_path / "app.lua"), "--coverage", str(tmp_path / "served.info"))
    client = served.client()
    client.ok("expect", lamp={"online": "on"}, within="5s")
    return served, client


KEYS_APP = ("function on_key(code)\n"  # 1
            "  print('key', code)\n"   # 2
            "end\n")                   # 3


@pytest.mark.parametrize("end", ["quit", "SIGTERM", "SIGINT"])
def test_the_served_terminal_writes_its_counts_when_it_stops(tmp_path, end):
    served, client = serve_counted(tmp_path, KEYS_APP)
    client.ok("type", text="abc")
    client.ok("expect", port={"int": {"equals": "key\t99"}}, within="2s")
    assert not (tmp_path / "served.info").read_bytes(), "written only at the end"
    if end == "quit":
        client.ok("quit")
    else:
        served.proc.send_signal(getattr(signal, end))
    assert served.proc.wait(timeout=20) == 0, served.proc.stderr.read()
    record = read_tracefile(tmp_path / "served.info")[str(tmp_path / "app.lua")]
    assert (record["DA"], record["FNDA"]) == ({1: 1, 2: 3, 3: 5}, {"main chunk": 1, "on_key": 3})


def test_a_live_reload_starts_the_files_counts_afresh(tmp_path):
    served, client = serve_counted(tmp_path, KEYS_APP)
    client.ok("type", text="a")
    client.ok("expect", port={"int": {"equals": "key\t97"}}, within="2s")
    app = tmp_path / "app.lua"
    app.write_text("local n = 0\n"            # 1
                   "function on_key()\n"      # 2
                   "  n = n + 1\n"            # 3
                   "  print('new', n)\n"      # 4
                   "end\n")                   # 5
    written = os.stat(app).st_mtime_ns + 1_000_000_000
    os.utime(app, ns=(written, written))
    client.ok("expect", port={"int": {"equals": "APP RELOAD app.lua"}}, within="5s")
    client.ok("type", text="a")
    client.ok("expect", port={"int": {"equals": "new\t1"}}, within="2s")
    client.ok("quit")
    assert served.proc.wait(timeout=20) == 0
    record = read_tracefile(tmp_path / "served.info")[str(app)]
    assert (record["DA"], record["FNDA"]) == ({1: 1, 2: 1, 3: 1, 4: 1, 5: 3},
                                              {"main chunk": 1, "on_key": 1})


def test_a_link_planted_while_serving_is_not_followed(tmp_path):
    served, client = serve_counted(tmp_path, KEYS_APP)
    target = tmp_path / "elsewhere"
    target.write_text("kept")
    os.remove(tmp_path / "served.info")
    os.symlink(target, tmp_path / "served.info")
    client.ok("quit")
    assert served.proc.wait(timeout=20) == 1
    assert served.proc.stderr.read() == (f"emulator-run: --coverage: cannot write "
                                         f"{tmp_path}/served.info: is a symbolic link\n")
    assert target.read_text() == "kept"


# Refused at start --------------------------------------------------------------------------------

def refusals(folder):
    (folder / "target").write_text("kept")
    os.symlink(folder / "target", folder / "link.info")
    os.mkfifo(folder / "fifo.info")
    (folder / "dir.info").mkdir()
    return [
        (["--coverage", str(folder / "missing" / "x.info")],
         f"--coverage: cannot write \"{folder}/missing/x.info\": No such file or directory"),
        (["--coverage", str(folder / "link.info")],
         f"--coverage: cannot write \"{folder}/link.info\": is a symbolic link"),
        (["--coverage", str(folder / "fifo.info")],
         f"--coverage: cannot write \"{folder}/fifo.info\": is not a regular file"),
        (["--coverage", str(folder / "dir.info")],
         f"--coverage: cannot write \"{folder}/dir.info\": is not a regular file"),
        (["--coverage", ""], "--coverage: empty file name"),
        (["--coverage", "a.info", "--coverage", "b.info"], "--coverage given more than once"),
        (["--coverage-parts", str(folder)], "--coverage-parts is for -j workers"),
    ]


def test_what_cannot_be_written_is_refused_at_start(tmp_path):
    scenario = tmp_path / "s.yaml"
    scenario.write_text("steps:\n- wait: 1ms\n")
    for args, message in refusals(tmp_path):
        started = time.monotonic()
        result = subprocess.run([RUNNER, *args, str(scenario)], capture_output=True, text=True,
                                timeout=30, cwd=tmp_path)
        assert (result.returncode, result.stdout, result.stderr) == (
            2, "", f"emulator-run: {message}\n"), args
        assert time.monotonic() - started < 10, "a FIFO must not block"
    assert (tmp_path / "target").read_text() == "kept"


@pytest.mark.skipif(not STANDIN_DIR, reason="STANDIN_DIR names the stand-in library's folder")
@pytest.mark.parametrize("mode", [["--serve"], ["s.yaml"]])
def test_a_library_without_the_extension_refuses_the_option(tmp_path, mode):
    (tmp_path / "s.yaml").write_text("steps:\n- wait: 1ms\n")
    env = dict(os.environ, LD_LIBRARY_PATH=STANDIN_DIR, XDG_RUNTIME_DIR=str(tmp_path))
    result = subprocess.run([RUNNER, "--coverage", "out.info", *mode], capture_output=True,
                            text=True, env=env, timeout=30, cwd=tmp_path)
    refused = "emulator-run: --coverage: the library has no coverage extension (EmulStartCoverage)\n"
    # Without the clock extension either, which is said first.
    clock = "starting" if mode == ["--serve"] else "playing"
    refused = (f"emulator-run: the library has no clock extension (EmulSetClock); {clock} in "
               "real time\n" + refused)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", refused)
