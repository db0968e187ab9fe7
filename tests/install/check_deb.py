#!/usr/bin/env python3
"""Builds the Debian package with cpack, installs it with dpkg into a scratch root and checks
it: control fields, dependencies satisfiable here, maintainer scripts, the exact file list,
then the installed tree as check_install.py sees it.

    check_deb.py <build folder> <work folder> <version> <app id> <private library folder
                 under the prefix> <folder of the stand-in> <package name>
                 <homepage> <source folder> <program>...

Leaves the package in <work folder>/out and its files under <work folder>/root for the
lintian and window checks.
"""
import pathlib
import re
import shutil
import subprocess
import sys

build, work, version, app_id, libdir, standin_dir, package, homepage, source = sys.argv[1:10]
programs = sys.argv[10:]
source = pathlib.Path(source)
work = pathlib.Path(work)
here = pathlib.Path(__file__).resolve().parent
failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: {got!r}, expected {expected!r}")


def output(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


shutil.rmtree(work, ignore_errors=True)
work.mkdir(parents=True)
subprocess.run(["cpack", "--config", f"{build}/CPackConfig.cmake", "-B", str(work / "out")],
               check=True, stdout=subprocess.DEVNULL)
debs = sorted((work / "out").glob("*.deb"))
arch = output("dpkg", "--print-architecture").strip()
check("packages made", [d.name for d in debs], [f"{package}_{version}_{arch}.deb"])
deb = str(debs[0])


def field(name):
    return output("dpkg-deb", "--field", deb, name).strip()


check("Package", field("Package"), package)
check("Version", field("Version"), version)
check("Architecture", field("Architecture"), arch)

# Every dependency (worked out by dpkg-shlibdeps) is met by what this Debian machine has
# installed: the packages exist under those names, in versions that satisfy the bounds.
depends = field("Depends")
names = set()
# Virtual packages (qt6-base-abi, which programs using Qt's private parts depend on) are met
# by an installed package that provides them, in the version it provides.
provided = {}
for row in output("dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Provides}\n").splitlines():
    status, _, provides = row.partition("\t")
    if not status.startswith("ii"):
        continue
    for item in filter(None, (i.strip() for i in provides.split(","))):
        v = re.fullmatch(r"([a-z0-9][a-z0-9+.-]*)(?::\w+)?(?:\s*\(=\s*(\S+)\))?", item)
        if v:
            provided.setdefault(v.group(1), []).append(v.group(2) or "")
for clause in depends.split(","):
    alternatives = [a.strip() for a in clause.split("|")]
    met = False
    for alternative in alternatives:
        m = re.fullmatch(r"([a-z0-9][a-z0-9+.-]*)(?::\w+)?(?:\s*\((<<|<=|=|>=|>>)\s*(\S+)\))?",
                         alternative)
        if not m:
            failures.append(f"unreadable dependency {alternative!r}")
            continue
        names.add(m.group(1))
        installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", m.group(1)],
                                   capture_output=True, text=True)
        versions = ([installed.stdout] if installed.returncode == 0 and installed.stdout
                    else provided.get(m.group(1), []))
        for version in versions:
            if m.group(2) is None or (version and subprocess.run(
                    ["dpkg", "--compare-versions", version, m.group(2), m.group(3)]
            ).returncode == 0):
                met = True
    if not met:
        failures.append(f"dependency not met on this machine: {clause.strip()}")
for needed in ("libqt6widgets6", "libqt6core5compat6", "libyaml-cpp0.7", "liblua5.4-0", "libstdc++6", "libc6",
               "python3"):
    if needed not in names:
        failures.append(f"{needed} missing from Depends: {depends}")

# No maintainer scripts: the library is the programs' own, in a folder ldconfig never sees.
control = work / "control"
subprocess.run(["dpkg-deb", "--control", deb, str(control)], check=True)
scripts = sorted(p.name for p in control.iterdir() if p.name not in ("control", "md5sums"))
check("maintainer scripts", scripts, [])
check("Homepage", field("Homepage"), homepage)
description = field("Description").splitlines()
long_lines = [line for line in description if len(line) > 80]
check("Description lines over 80 characters", long_lines, [])

# Installed by dpkg into a root of its own (--unpack places and registers the files).
root = work / "root"
admin = root / "var/lib/dpkg"
for sub in ("info", "updates", "triggers"):
    (admin / sub).mkdir(parents=True, exist_ok=True)
(admin / "status").touch()
subprocess.run(["dpkg", f"--root={root}", "--log=/dev/null", "--force-not-root",
                "--force-depends", "--unpack", deb], check=True, stdout=subprocess.DEVNULL)
check("package state", output("dpkg-query", f"--admindir={admin}", "-W", "-f=${db:Status-Abbrev}",
                              package).strip(), "iU")
listed = {p for p in output("dpkg-query", f"--admindir={admin}", "-L", package).split()
          if (root / p.lstrip("/")).is_file()}
check("files of the package", sorted(listed), sorted([
    *[f"/usr/bin/{name}" for name in programs],
    f"/usr/{libdir}/libemul.so",
    f"/usr/share/doc/{package}/copyright",
    f"/usr/share/doc/{package}/changelog.gz",
    # The references and the examples, as the source tree has them.
    *[f"/usr/share/doc/{package}/{p.relative_to(source)}"
      for p in [source / "README.md", source / "emul/README.md",
                *(source / "docs").rglob("*"), *(source / "examples").rglob("*")]
      if p.is_file()],
    *[f"/usr/share/man/man1/{name}.1.gz" for name in programs],
    # The Python package and the folder that registers its pytest plugin.
    *[f"/usr/lib/python3/dist-packages/{p.relative_to(source / 'python')}"
      for folder in ("tavrik", "tavrik.dist-info")
      for p in (source / "python" / folder).rglob("*")
      if p.is_file() and "__pycache__" not in p.parts],
    f"/usr/share/applications/{app_id}.desktop",
    f"/usr/share/metainfo/{app_id}.metainfo.xml",
    f"/usr/share/icons/hicolor/48x48/apps/{app_id}.png",
    f"/usr/share/icons/hicolor/128x128/apps/{app_id}.png",
    f"/usr/share/icons/hicolor/256x256/apps/{app_id}.png",
    f"/usr/share/icons/hicolor/scalable/apps/{app_id}.svg",
]))

layout = subprocess.run([sys.executable, str(here / "check_install.py"), str(root / "usr"),
                         libdir, app_id, standin_dir, package, *programs])
if layout.returncode != 0:
    failures.append("the installed package's tree fails its checks (above)")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{pathlib.Path(deb).name}: Depends: {depends}")
print("all package checks passed")
