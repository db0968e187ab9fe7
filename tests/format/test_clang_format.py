#!/usr/bin/env python3
"""Every C++ file of the project is as clang-format makes it with the project's .clang-format,
so that the style holds without anyone running the tool by hand.

    test_clang_format.py <source folder> [clang-format]
"""
import pathlib
import subprocess
import sys

source = pathlib.Path(sys.argv[1])
tool = sys.argv[2] if len(sys.argv) > 2 else "clang-format"


def sources(folder):
    """The project's own C++ files: every .cpp and .h below the source folder but in build
    folders (any holding a CMakeCache.txt, or named build*), npm's and git's."""
    for path in sorted(folder.iterdir()):
        if path.is_dir():
            if (path.name.startswith(("build", ".")) or path.name == "node_modules"
                    or (path / "CMakeCache.txt").exists()):
                continue
            yield from sources(path)
        elif path.suffix in (".cpp", ".h"):
            yield path


files = list(sources(source))
if not files:
    sys.exit(f"no C++ files found under {source}")
unformatted = []
# In batches: one process per file would take seconds longer, a single one could pass the
# system's argument limit.
for start in range(0, len(files), 100):
    batch = files[start:start + 100]
    result = subprocess.run([tool, f"--style=file:{source / '.clang-format'}", "--dry-run",
                             "--Werror", *map(str, batch)], capture_output=True, text=True)
    if result.returncode != 0:
        unformatted += sorted({line.split(":", 1)[0] for line in result.stderr.splitlines()
                               if ": error:" in line})
        if not unformatted:
            sys.exit(f"{tool} failed: {result.stderr.strip()}")
if unformatted:
    print("not as clang-format makes them (run clang-format -i on each):")
    print("\n".join(f"  {pathlib.Path(f).relative_to(source)}" for f in unformatted))
    sys.exit(1)
print(f"{len(files)} C++ files as clang-format makes them")
