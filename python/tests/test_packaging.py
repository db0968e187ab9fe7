"""The package installed as its users install it: by pip into a virtual environment, offline
(pip install --no-index --no-build-isolation ./python), and by CMake with the dist-info
folder it makes; both with the project's one version, the one the programs print."""
import importlib.metadata
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tomllib

import pytest

from tavrik.serve import find_program

SOURCE = pathlib.Path(__file__).resolve().parents[2]  # the project's tree
PYPROJECT = tomllib.loads((SOURCE / "python/pyproject.toml").read_text())

DESCRIBE = """\
import importlib.metadata as m, json, tavrik
d = m.distribution("tavrik")
print(json.dumps({"file": tavrik.__file__, "name": d.metadata["Name"],
                  "version": d.version, "summary": d.metadata["Summary"],
                  "requires_python": d.metadata["Requires-Python"],
                  "license": d.metadata["License"],
                  "plugins": sorted(e.value for e in d.entry_points if e.group == "pytest11")}))
"""


def programs_version() -> str:
    out = subprocess.run([find_program(), "--version"], capture_output=True, text=True,
                         check=True).stdout
    name, version = out.splitlines()[0].split()
    assert name == "emulator-run"
    return version


def without_pythonpath() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment (seeing the system's packages, for pytest) with the package
    installed by pip from a copy of the project's tree, without the network."""
    work = tmp_path_factory.mktemp("venv")
    tree = work / "tree"
    # What pip reads: the package's folder and, one up, the project's version.
    shutil.copytree(SOURCE / "python", tree / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    shutil.copy(SOURCE / "CMakeLists.txt", tree)
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages",
                           str(work / "env")], capture_output=True, text=True)
    assert made.returncode == 0, f"python3 -m venv (Debian: python3-venv): {made.stderr}"
    python = work / "env/bin/python"
    installed = subprocess.run([str(python), "-m", "pip", "install", "--no-index",
                                "--no-build-isolation", "./python"],
                               capture_output=True, text=True, cwd=tree,
                               env=dict(without_pythonpath(), PIP_NO_INDEX="1"))
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return python


def describe(python) -> dict:
    found = subprocess.run([str(python), "-c", DESCRIBE], capture_output=True, text=True,
                           env=without_pythonpath(), cwd="/")
    assert found.returncode == 0, found.stderr
    return json.loads(found.stdout)


def test_pip_installs_the_project_version_into_a_venv(venv):
    seen = describe(venv)
    assert seen["file"].startswith(str(venv.parent.parent)), seen["file"]
    assert seen["version"] == programs_version()
    assert seen["plugins"] == ["tavrik.pytest_plugin"]
    project = PYPROJECT["project"]
    assert (seen["name"], seen["summary"], seen["requires_python"]) == \
        (project["name"], project["description"], project["requires-python"])


def test_the_venv_runs_a_host_suite_with_the_plugin(venv, tmp_path):
    test = tmp_path / "test_host.py"
    test.write_text("def test_online(terminal):\n"
                    "    assert terminal.state()['online']\n")
    run = subprocess.run([str(venv), "-m", "pytest", "-q", "-p", "no:cacheprovider", str(test)],
                         capture_output=True, text=True, cwd=tmp_path,
                         env=dict(without_pythonpath(), TAVRIK_RUN=find_program()))
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 passed" in run.stdout


def test_cmake_dist_info_says_what_pip_installs(venv):
    # This suite runs with the build tree's dist-info folder on PYTHONPATH (CTest
    # python.tavrik), the one CMake installs.
    made = importlib.metadata.distribution("tavrik")
    assert made.version == programs_version()
    mine = {"name": made.metadata["Name"], "version": made.version,
            "summary": made.metadata["Summary"],
            "requires_python": made.metadata["Requires-Python"],
            "license": made.metadata["License"],
            "plugins": sorted(e.value for e in made.entry_points if e.group == "pytest11")}
    pips = describe(venv)
    del pips["file"]
    assert mine == pips
