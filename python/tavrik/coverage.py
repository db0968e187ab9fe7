"""The LCOV tracefiles of several served terminals merged into one (the pytest plugin's
--tavrik-coverage): the counts of each application file summed over the files; of two
records of one file whose lines differ (the file's text changed during the run), the one in
the tracefile written last is kept whole, since its lines are not the other's."""
from __future__ import annotations

import os
import stat
from typing import Iterable

# The largest tracefile read: far more than the counts of many applications of the largest
# size the library takes (4 MiB).
MAX_TRACEFILE_BYTES = 256 << 20


class CoverageError(RuntimeError):
    """A tracefile could not be read or written."""


class _Record:
    def __init__(self) -> None:
        self.functions: dict[str, int] = {}  # name: first line
        self.entered: dict[str, int] = {}
        self.lines: dict[int, int] = {}

    def shape(self) -> tuple[frozenset[int], frozenset[tuple[str, int]]]:
        return frozenset(self.lines), frozenset(self.functions.items())


def _read(path: str | os.PathLike[str]) -> tuple[str, dict[str, _Record]]:
    """The test name and the records of one tracefile, a regular file within the limit."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        raise CoverageError(f"cannot read {os.fspath(path)}: {error.strerror}") from None
    with os.fdopen(fd, "rb") as f:
        info = os.fstat(f.fileno())
        if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_TRACEFILE_BYTES:
            raise CoverageError(f"cannot read {os.fspath(path)}: not a regular file of at most "
                                f"{MAX_TRACEFILE_BYTES >> 20} MiB")
        text = f.read(MAX_TRACEFILE_BYTES + 1).decode("utf-8", "surrogateescape")
    test, records, record = "", {}, None
    for number, line in enumerate(text.splitlines(), 1):
        kind, _, value = line.partition(":")
        try:
            if kind == "TN":
                test = test or value
            elif kind == "SF":
                record = records.setdefault(value, _Record())
            elif record is None:
                continue
            elif kind == "FN":
                first, name = value.split(",", 1)
                record.functions[name] = int(first)
            elif kind == "FNDA":
                count, name = value.split(",", 1)
                record.entered[name] = record.entered.get(name, 0) + int(count)
            elif kind == "DA":
                line_number, count = value.split(",")[:2]
                record.lines[int(line_number)] = record.lines.get(int(line_number), 0) + int(count)
            elif kind == "end_of_record":
                record = None
        except ValueError:
            raise CoverageError(f"{os.fspath(path)}:{number}: not an LCOV record: "
                                f"{line[:80]!r}") from None
    return test, records


def _text(test: str, records: dict[str, _Record]) -> str:
    out = []
    for path, record in sorted(records.items()):
        out += [f"TN:{test}", f"SF:{path}"]
        out += [f"FN:{first},{name}" for name, first in
                sorted(record.functions.items(), key=lambda item: (item[1], item[0]))]
        out += [f"FNDA:{count},{name}" for name, count in sorted(record.entered.items())]
        out += [f"FNF:{len(record.functions)}",
                f"FNH:{sum(1 for count in record.entered.values() if count)}"]
        out += [f"DA:{line},{count}" for line, count in sorted(record.lines.items())]
        out += [f"LF:{len(record.lines)}", f"LH:{sum(1 for c in record.lines.values() if c)}",
                "end_of_record"]
    return "".join(line + "\n" for line in out)


def merge_tracefiles(parts: Iterable[str | os.PathLike[str]],
                     out: str | os.PathLike[str]) -> None:
    """Writes the merge of parts to out (replaced, never through a symbolic link)."""
    ordered = sorted(parts, key=lambda p: (os.stat(p, follow_symlinks=False).st_mtime_ns,
                                           os.fspath(p)))
    test, merged = "", {}
    for part in ordered:
        part_test, records = _read(part)
        test = test or part_test
        for path, record in records.items():
            mine = merged.get(path)
            if mine is None or mine.shape() != record.shape():
                merged[path] = record  # a first record, or another text's: the later one
                continue
            for name, count in record.entered.items():
                mine.entered[name] = mine.entered.get(name, 0) + count
            for line, count in record.lines.items():
                mine.lines[line] += count
    write_tracefile(out, _text(test, merged))


def write_tracefile(out: str | os.PathLike[str], text: str) -> None:
    """text into out, a regular file made or replaced there, never through a link or a FIFO."""
    try:
        fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o666)
    except OSError as error:
        raise CoverageError(f"cannot write {os.fspath(out)}: {error.strerror}") from None
    with os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise CoverageError(f"cannot write {os.fspath(out)}: not a regular file")
        f.truncate(0)
        f.write(text)
