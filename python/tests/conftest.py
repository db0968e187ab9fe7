"""Helpers of the package's own suite: a user's test suite run by pytest in a child process."""
from __future__ import annotations

import pathlib
import subprocess
import sys
from typing import Callable

import pytest


@pytest.fixture
def run_suite(tmp_path: pathlib.Path) -> Callable[..., subprocess.CompletedProcess[str]]:
    """Writes a test file and runs pytest on it, as a user would (the plugin found through
    its entry point); gives the finished process, its output as text."""

    def run(source: str, *options: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
        test = tmp_path / "test_user.py"
        test.write_text(source)
        return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                               *options, str(test)],
                              capture_output=True, text=True, cwd=tmp_path, timeout=timeout)

    return run
