"""--tavrik-coverage: the lines every served terminal ran, written as one LCOV tracefile when
the pytest run ends, pytest-xdist's workers included; serve(coverage=); the merge of
tracefiles (counts of one text summed, another text's record kept whole from the tracefile
written last, bad input refused, never written through a link)."""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

import tavrik
from tavrik.coverage import CoverageError, merge_tracefiles

APP = ("function on_key(code)\n"  # 1
       "  print('key', code)\n"   # 2
       "end\n")                   # 3

# Three tests, each on a terminal of its own typing a key or two.
SUITE = """
import pytest

@pytest.mark.parametrize("keys", ["a", "bc", "d"])
def test_keys(terminal, keys):
    terminal.type(keys)
    terminal.expect(port={"int": {"contains": "key"}}, within=5)
"""


def counts(path: pathlib.Path) -> dict[str, tuple[dict[int, int], dict[str, int]]]:
    """DA and FNDA by file; lcov --summary must read the tracefile too."""
    summary = subprocess.run(["lcov", "--summary", str(path)], capture_output=True, text=True)
    assert summary.returncode == 0, summary.stdout + summary.stderr
    records, record = {}, None
    for line in path.read_text().splitlines():
        kind, _, value = line.partition(":")
        if kind == "SF":
            record = records.setdefault(value, ({}, {}))
        elif kind == "DA":
            number, count = value.split(",")
            record[0][int(number)] = int(count)
        elif kind == "FNDA":
            count, name = value.split(",", 1)
            record[1][name] = int(count)
    return records


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one process", "xdist"])
def test_every_served_terminal_is_counted(run_suite, tmp_path, monkeypatch, workers):
    if workers:
        pytest.importorskip("xdist")
    (tmp_path / "app.lua").write_text(APP)
    # Where the run keeps the parts: short, since the served terminals' sockets are made there.
    temporary = pathlib.Path(tempfile.mkdtemp(prefix="tc-"))
    monkeypatch.setenv("TMPDIR", str(temporary))
    result = run_suite(SUITE, "--tavrik-app", str(tmp_path / "app.lua"), "--tavrik-coverage",
                       str(tmp_path / "out.info"), *workers)
    assert result.returncode == 0, result.stdout + result.stderr
    # Three starts of the application; four keys.
    assert counts(tmp_path / "out.info") == {
        str(tmp_path / "app.lua"): ({1: 3, 2: 4, 3: 10}, {"main chunk": 3, "on_key": 4})}
    assert not list(temporary.glob("tavrik-coverage-*")), "the parts are removed"
    shutil.rmtree(temporary)


def test_an_unwritable_tracefile_stops_the_run_at_its_start(run_suite, tmp_path):
    (tmp_path / "elsewhere").write_text("kept")
    os.symlink(tmp_path / "elsewhere", tmp_path / "out.info")
    result = run_suite(SUITE, "--tavrik-coverage", str(tmp_path / "out.info"))
    assert result.returncode == 4, result.stdout + result.stderr  # a usage error
    assert f"--tavrik-coverage: cannot write {tmp_path}/out.info" in result.stderr
    assert (tmp_path / "elsewhere").read_text() == "kept"


def test_serve_writes_the_tracefile_when_the_terminal_quits(tmp_path):
    (tmp_path / "app.lua").write_text(APP)
    with tavrik.serve(app=tmp_path / "app.lua", links={"com1": "none", "com2": "none",
                                                       "int": "none"},
                      coverage=tmp_path / "one.info") as term:
        term.type("xy")
        term.expect(port={"int": {"equals": "key\t121"}}, within=5)
    assert counts(tmp_path / "one.info") == {
        str(tmp_path / "app.lua"): ({1: 1, 2: 2, 3: 4}, {"main chunk": 1, "on_key": 2})}


def tracefile(path: pathlib.Path, lines: dict[int, int], entered: int, mtime: int) -> pathlib.Path:
    text = ["TN:emulator_run", "SF:/apps/a.lua", "FN:1,main chunk", "FN:2,on_key",
            "FNDA:1,main chunk", f"FNDA:{entered},on_key", "FNF:2", f"FNH:{1 + bool(entered)}"]
    text += [f"DA:{line},{count}" for line, count in lines.items()]
    text += [f"LF:{len(lines)}", f"LH:{sum(1 for c in lines.values() if c)}", "end_of_record"]
    path.write_text("\n".join(text) + "\n")
    os.utime(path, ns=(mtime, mtime))
    return path


def test_the_same_text_adds_up_and_another_is_kept_whole(tmp_path):
    first = tracefile(tmp_path / "1.info", {1: 1, 2: 0, 3: 1}, 0, 10**18)
    second = tracefile(tmp_path / "2.info", {1: 1, 2: 2, 3: 3}, 2, 2 * 10**18)
    merge_tracefiles([second, first], tmp_path / "out.info")
    assert (tmp_path / "out.info").read_text() == (
        "TN:emulator_run\nSF:/apps/a.lua\nFN:1,main chunk\nFN:2,on_key\nFNDA:2,main chunk\n"
        "FNDA:2,on_key\nFNF:2\nFNH:2\nDA:1,2\nDA:2,2\nDA:3,4\nLF:3\nLH:3\nend_of_record\n")
    # Another text of the file, written last: its record alone.
    changed = tracefile(tmp_path / "3.info", {1: 1, 4: 1}, 1, 3 * 10**18)
    merge_tracefiles([changed, first, second], tmp_path / "out.info")
    assert counts(tmp_path / "out.info") == {"/apps/a.lua": ({1: 1, 4: 1},
                                                             {"main chunk": 1, "on_key": 1})}


def test_bad_input_and_links_are_refused(tmp_path, monkeypatch):
    bad = tmp_path / "bad.info"
    bad.write_text("SF:/a.lua\nDA:one,1\n")
    with pytest.raises(CoverageError, match=r"bad.info:2: not an LCOV record: 'DA:one,1'"):
        merge_tracefiles([bad], tmp_path / "out.info")
    good = tracefile(tmp_path / "good.info", {1: 1}, 1, 10**18)
    monkeypatch.setattr("tavrik.coverage.MAX_TRACEFILE_BYTES", good.stat().st_size - 1)
    with pytest.raises(CoverageError, match="not a regular file of at most"):
        merge_tracefiles([good], tmp_path / "out.info")
    monkeypatch.setattr("tavrik.coverage.MAX_TRACEFILE_BYTES", good.stat().st_size)
    (tmp_path / "target").write_text("kept")
    os.symlink(tmp_path / "target", tmp_path / "link.info")
    with pytest.raises(CoverageError, match="cannot write"):
        merge_tracefiles([good], tmp_path / "link.info")
    assert (tmp_path / "target").read_text() == "kept"
    merge_tracefiles([good], tmp_path / "out.info")
    assert counts(tmp_path / "out.info") == {"/apps/a.lua": ({1: 1}, {"main chunk": 1,
                                                                      "on_key": 1})}
