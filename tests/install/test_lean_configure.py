#!/usr/bin/env python3
"""Configures the project as the start command does (BUILD_TESTING=OFF) into a scratch
folder and reads CMake's trace: the project's own CMake files may look only for what the
build list of scripts/install-deps.sh provides (Qt, yaml-cpp, help2man, pkg-config for Lua,
plus gzip, which every Debian system has), never for a test or packaging tool.

    test_lean_configure.py <cmake> <source folder> <work folder>
"""
import pathlib
import re
import shutil
import subprocess
import sys

cmake, source, work = sys.argv[1:4]
source = pathlib.Path(source).resolve()
work = pathlib.Path(work)
shutil.rmtree(work, ignore_errors=True)
work.mkdir(parents=True)
trace = work / "trace.txt"

# What the build list installs, by the name the project asks for.
ALLOWED = {("find_package", "Qt6"), ("find_package", "yaml-cpp"), ("find_program", "gzip"),
           ("find_program", "help2man"), ("find_package", "PkgConfig")}
# From qt6-base-dev, qt6-5compat-dev and qt6-serialport-dev.
QT_COMPONENTS = {"Widgets", "Core5Compat", "Network", "SerialPort", "Test"}

result = subprocess.run([cmake, "-S", str(source), "-B", str(work / "build"), "-G", "Ninja",
                         "-DBUILD_TESTING=OFF", "--trace-expand", f"--trace-redirect={trace}"],
                        capture_output=True, text=True)
if result.returncode != 0:
    print(result.stdout + result.stderr)
    sys.exit("configure with BUILD_TESTING=OFF failed")

failures = []
calls = []
own = re.compile(rf"^{re.escape(str(source))}/(?:.*/)?(?:CMakeLists\.txt|[^/]+\.cmake)\(\d+\):\s+"
                 r"(find_program|find_package|find_library|find_path|find_file)\((.*)\)\s*$")
for line in trace.read_text().splitlines():
    m = own.match(line)
    if not m:
        continue
    command, args = m.group(1), m.group(2).split()
    # find_program(<VAR> name ...) names the program after the variable.
    name = args[1] if command == "find_program" else args[0]
    calls.append(f"{command}({' '.join(args)})")
    if (command, name) not in ALLOWED:
        failures.append(f"a BUILD_TESTING=OFF configure looks for {name} ({command})")
    if name == "Qt6" and "COMPONENTS" in args:
        components = set(args[args.index("COMPONENTS") + 1:]) - {"REQUIRED", "OPTIONAL"}
        if not components <= QT_COMPONENTS:
            failures.append(f"Qt components outside the build list: {components - QT_COMPONENTS}")

print("\n".join(calls))
if not calls:
    failures.append("no find_* call found in the trace: the trace format is not understood")
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("a BUILD_TESTING=OFF configure looks only for what the build list installs")
