"""emulator-run --check-app FILE: the library's own load checks (the file's kind and size, its
text, its syntax) without running the application. Each file of a table gets the message
the library gives when it really loads the same file (EMUL_APP, a scenario run), or loads in
both; the size limit at, under and over it; a line that is not UTF-8 is a warning; a
replacement library without the check is refused.

    EMULATOR_RUN=build/runner/emulator-run STANDIN_DIR=build/tests/standin/lib \\
        python3 -m pytest tests/schema/test_check_app.py
"""
import os
import re
import subprocess

import pytest

from schemas import RUNNER, SOURCE

LIMIT = 4 * 1024 * 1024
ERROR = re.compile(r"^emulator-run: application error: (.*)$", re.M)

# (name, file's bytes, the library's message; None when it loads)
FILES = [
    ("an empty file", b"", None),
    ("a statement", b'print("hello")\n', None),
    ("a syntax error", b"x = = 1\n", "{name}:1: unexpected symbol near '='"),
    ("an unfinished function", b"function on_key(code)\n  print(code)\n",
     "{name}:3: 'end' expected (to close 'function' at line 1) near <eof>"),
    ("a byte order mark", b"\xef\xbb\xbfprint(1)\n", "{name}:1: unexpected symbol near '<\\\\239>'"),
    ("a #! line", b"#!/usr/bin/lua\nprint(1)\n", "{name}:1: unexpected symbol near '#'"),
    ("a binary chunk", b"\x1bLuaT\x00\x19\x93\r\n\x1a\n", "attempt to load a binary chunk (mode is 't')"),
    ("code page 1250 in a text", b'print("\xe8")\n', None),
    ("a runtime error only", b"error('never run')\n", "RUNS"),
    ("at the size limit", b"-" * LIMIT, None),
    ("over the size limit", b"-" * (LIMIT + 1), "cannot read {path}: it is larger than 4 MiB"),
]


def check_app(path, env=None):
    return subprocess.run([RUNNER, "--check-app", str(path)], capture_output=True, text=True,
                          timeout=60, env=env)


def library_load(folder, path):
    """The library's message when it loads the file itself (InitEmulator with EMUL_APP), as
    emulator-run prints it; None when it starts without one."""
    scenario = folder / "wait.yaml"
    scenario.write_text("steps:\n  - wait: 10ms\n")
    run = subprocess.run([RUNNER, str(scenario)], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, EMUL_APP=str(path)))
    found = ERROR.findall(run.stderr)
    return found[0] if found else None


@pytest.mark.parametrize("name,content,message", FILES, ids=[f[0] for f in FILES])
def test_the_library_says_the_same(tmp_path, name, content, message):
    path = tmp_path / "app.lua"
    path.write_bytes(content)
    run = check_app(path)
    loaded = library_load(tmp_path, path)
    if message == "RUNS":
        # The check runs nothing: the library's load gets as far as running it.
        assert (run.returncode, run.stdout) == (0, f"{path}: loads\n")
        assert loaded == "app.lua:1: never run"
        return
    expected = message.format(name="app.lua", path=path) if message else None
    assert loaded == expected
    if expected is None:
        assert (run.returncode, run.stdout) == (0, f"{path}: loads\n"), run.stderr
    else:
        assert (run.returncode, run.stdout, run.stderr) == (2, "", expected + "\n")


@pytest.mark.parametrize("kind", ["missing", "folder", "FIFO", "device"])
def test_files_that_are_not_read(tmp_path, kind):
    path = {"missing": tmp_path / "none.lua", "folder": tmp_path, "FIFO": tmp_path / "fifo.lua",
            "device": "/dev/zero"}[kind]
    if kind == "FIFO":
        os.mkfifo(path)
    reason = {"missing": "No such file or directory", "folder": "it is a folder",
              "FIFO": "it is a FIFO, not a regular file",
              "device": "it is a device, not a regular file"}[kind]
    run = check_app(path)
    shown = os.path.abspath(path)
    assert (run.returncode, run.stderr) == (2, f"cannot read {shown}: {reason}\n")
    assert library_load(tmp_path, path) == f"cannot read {shown}: {reason}"


def test_the_example_applications_load():
    for app in sorted((SOURCE / "examples" / "apps").glob("*.lua")):
        run = check_app(app)
        assert (run.returncode, run.stdout, run.stderr) == (0, f"{app}: loads\n", "")


def test_a_line_that_is_not_utf8_is_a_warning(tmp_path):
    path = tmp_path / "app.lua"
    path.write_bytes(b'print("ok")\nprint("\xe8erven\xfd")\nprint("\xc4\x8d")\n')
    run = check_app(path)
    assert run.returncode == 0
    assert run.stderr == (f"{path}:2: warning: not UTF-8; the terminal's functions refuse such "
                          "a text (terminal.raw takes code page 1250 bytes)\n")


def test_a_library_without_the_check(tmp_path):
    standin = os.environ.get("STANDIN_DIR")
    assert standin, "STANDIN_DIR names the stand-in library's folder"
    path = tmp_path / "app.lua"
    path.write_text("print(1)\n")
    run = check_app(path, env=dict(os.environ, LD_LIBRARY_PATH=standin))
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == ("emulator-run: --check-app: the library has no application check "
                          "(EmulCheckApplication)\n")
