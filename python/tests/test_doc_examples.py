"""The host suite example of docs/scenarios.md, run as written (emulator-run on the PATH,
pyserial): it passes and leaves nothing in the temporary folder."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from tavrik.serve import find_program

SCENARIOS = pathlib.Path(__file__).resolve().parents[2] / "docs/scenarios.md"


def serve_example() -> str:
    section = SCENARIOS.read_text().split("## A host program's test suite with `--serve`")[1]
    found = re.search(r"^```python\n(.*?)^```$", section, re.S | re.M)
    assert found, "no Python example in the --serve section"
    return found.group(1)


def test_the_serve_example_runs_and_leaves_nothing():
    # Short, so that the control socket's path fits in a socket address.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tt-", dir="/tmp"))
    try:
        program = pathlib.Path(shutil.which(find_program()) or find_program()).resolve()
        env = dict(os.environ, TMPDIR=str(folder),
                   PATH=f"{program.parent}{os.pathsep}{os.environ.get('PATH', '')}")
        run = subprocess.run([sys.executable, "-c", serve_example()], capture_output=True,
                             text=True, env=env, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines()[-1] == "Ready"
        assert list(folder.iterdir()) == []
    finally:
        shutil.rmtree(folder)
