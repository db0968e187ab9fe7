#!/usr/bin/env python3
"""Checks the documents as a reader follows them: the README's package table lists exactly
the packages of scripts/install-deps.sh, in both rows, and every relative link in the README,
docs/ and emul/README.md leads to a file that exists (and, with #part, to one of its headings).

    test_docs.py <source folder>
"""
import pathlib
import re
import sys


def install_lists(script):
    """The two package arrays of install-deps.sh, as sets."""
    lists = {}
    for name, body in re.findall(r"^(\w+)=\(\n(.*?)^\)", script, re.M | re.S):
        words = [w for line in body.splitlines() for w in line.split("#")[0].split()]
        lists[name] = set(words)
    return lists


def slug(heading):
    """The anchor a Markdown renderer gives a heading (GitHub's rule)."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def headings(path):
    found, fence = set(), False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            fence = not fence
        elif not fence and (m := re.match(r"^#+\s+(.*)", line)):
            found.add(slug(m.group(1)))
    return found


def references(root):
    """The Markdown documents of a source tree, or of the installed documentation folder."""
    return [root / "README.md", root / "emul/README.md", *sorted((root / "docs").glob("*.md"))]


def broken_links(root, documents):
    """Each relative link of the documents that leads nowhere, or out of root."""
    faults = []
    root = root.resolve()
    for doc in documents:
        text = doc.read_text(encoding="utf-8")
        text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target):
                continue  # an address on the web
            file_part, _, anchor = target.partition("#")
            dest = (doc.parent / file_part).resolve() if file_part else doc.resolve()
            where = f"{doc.resolve().relative_to(root)}: link {target}"
            if not dest.is_relative_to(root) or not dest.exists():
                faults.append(f"{where}: no such file in {root}")
            elif anchor and dest.suffix == ".md" and anchor not in headings(dest):
                faults.append(f"{where}: no heading #{anchor} in {dest.name}")
    return faults


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    faults = []

    lists = install_lists((root / "scripts/install-deps.sh").read_text())
    readme = (root / "README.md").read_text(encoding="utf-8")
    rows = {"packages": r"^\| Build and run [^|]*\| `([^`]*)` \|$",
            "test_packages": r"^\| Tests, fuzzing, packaging [^|]*\| `([^`]*)` \|$"}
    for name, pattern in rows.items():
        row = re.search(pattern, readme, re.M)
        if name not in lists:
            faults.append(f"install-deps.sh: no array {name}")
        elif not row:
            faults.append(f"README.md: no package row for {name}")
        elif set(row.group(1).split()) != lists[name]:
            table = set(row.group(1).split())
            faults.append(f"README.md: the {name} row differs from install-deps.sh: missing "
                          f"{sorted(lists[name] - table)}, not in the script {sorted(table - lists[name])}")

    documents = references(root)
    faults += broken_links(root, documents)
    print(f"{len(documents)} documents, {sum(len(v) for v in lists.values())} packages checked")
    for fault in faults:
        print("FAIL", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
