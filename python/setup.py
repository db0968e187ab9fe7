"""The package's version for setuptools: the project's one version, from the project()
line of the CMakeLists.txt one folder up (or, in a source archive made from this folder,
from its PKG-INFO). Everything else is in pyproject.toml."""
import pathlib
import re

from setuptools import setup

HERE = pathlib.Path(__file__).resolve().parent


def version() -> str:
    cmake = HERE.parent / "CMakeLists.txt"
    if cmake.is_file():
        found = re.search(r"^project\(\s*\S+\s+VERSION\s+([0-9][0-9.]*)", cmake.read_text(),
                          re.M)
        if found:
            return found.group(1)
        raise SystemExit(f"{cmake}: no project(NAME VERSION X) line")
    info = HERE / "PKG-INFO"
    if info.is_file():
        found = re.search(r"^Version: (\S+)$", info.read_text(), re.M)
        if found:
            return found.group(1)
    raise SystemExit(f"no version: {cmake} is not there (install from the project's tree)")


setup(version=version())
