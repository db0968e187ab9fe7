#!/usr/bin/env python3
"""Builds the Debian packages with cpack (the programs, and the Python package apart, the one
that needs Python), installs them with dpkg into a scratch root and checks them: control
fields, dependencies satisfiable here, maintainer scripts, the exact file lists, then the
installed tree as test_install.py sees it and the Python package as Python finds it there.

    test_deb.py <build folder> <work folder> <version> <app id> <private library folder
                 under the prefix> <folder of the stand-in> <package name>
                 <Python package's package name> <homepage> <source folder> <program>...

Leaves the packages in <work folder>/out and their files under <work folder>/root for the
lintian and window checks.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

(build, work, version, app_id, libdir, standin_dir, package, python_package, homepage,
 source) = sys.argv[1:11]
programs = sys.argv[11:]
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
made = {f"{package}_{version}_{arch}.deb": package, f"{python_package}_{version}_all.deb": python_package}
check("packages made", sorted(d.name for d in debs), sorted(made))
deb_of = {made[d.name]: str(d) for d in debs if d.name in made}
if len(deb_of) != 2:
    print("\n".join(failures))
    sys.exit(1)


def field(name, of=package):
    return output("dpkg-deb", "--field", deb_of[of], name).strip()


for name, architecture in ((package, arch), (python_package, "all")):
    check(f"{name}: Package", field("Package", name), name)
    check(f"{name}: Version", field("Version", name), version)
    check(f"{name}: Architecture", field("Architecture", name), architecture)
    check(f"{name}: Homepage", field("Homepage", name), homepage)
    long_lines = [line for line in field("Description", name).splitlines() if len(line) > 80]
    check(f"{name}: Description lines over 80 characters", long_lines, [])
check(f"{python_package}: Section", field("Section", python_package), "python")
check(f"{package}: Description summary", field("Description").splitlines()[0],
      "Front panel of an emulated data terminal")
check(f"{python_package}: Description summary", field("Description", python_package).splitlines()[0],
      "Python client and pytest plugin for the Tavrik terminal emulator")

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


def dependencies(of):
    """Every dependency of a package is met by what this Debian machine has installed, or by
    the other package made here: the packages exist under those names, in versions that
    satisfy the bounds. Returns the names depended on (and the field)."""
    depends = field("Depends", of)
    names = {}
    for clause in depends.split(","):
        met = False
        for alternative in (a.strip() for a in clause.split("|")):
            m = re.fullmatch(r"([a-z0-9][a-z0-9+.-]*)(?::\w+)?(?:\s*\((<<|<=|=|>=|>>)\s*(\S+)\))?",
                             alternative)
            if not m:
                failures.append(f"{of}: unreadable dependency {alternative!r}")
                continue
            names[m.group(1)] = (m.group(2), m.group(3))
            if m.group(1) in deb_of:
                versions = [version]
            else:
                installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", m.group(1)],
                                           capture_output=True, text=True)
                versions = ([installed.stdout] if installed.returncode == 0 and installed.stdout
                            else provided.get(m.group(1), []))
            for have in versions:
                if m.group(2) is None or (have and subprocess.run(
                        ["dpkg", "--compare-versions", have, m.group(2), m.group(3)]
                ).returncode == 0):
                    met = True
        if not met:
            failures.append(f"{of}: dependency not met on this machine: {clause.strip()}")
    return names, depends


names, depends = dependencies(package)
for needed in ("libqt6widgets6", "libqt6core5compat6", "libyaml-cpp0.7", "liblua5.4-0", "libstdc++6",
               "libc6"):
    if needed not in names:
        failures.append(f"{needed} missing from Depends: {depends}")
# Only the Python package needs Python.
for name in names:
    if name.startswith("python"):
        failures.append(f"{package} depends on {name}: {depends}")
python_names, python_depends = dependencies(python_package)
check(f"{python_package}: Depends", python_names,
      {"python3": (">=", "3.11"), package: ("=", version)})
check(f"{package}: Suggests", field("Suggests"), python_package)
check(f"{python_package}: Suggests", field("Suggests", python_package), "python3-pytest")

# The programs have no maintainer scripts: the library is their own, in a folder ldconfig
# never sees. The Python package has two, executable: compile at install, clean before removal.
for name, expected in ((package, []), (python_package, ["postinst", "prerm"])):
    control = work / f"control-{name}"
    subprocess.run(["dpkg-deb", "--control", deb_of[name], str(control)], check=True)
    scripts = sorted(p.name for p in control.iterdir() if p.name not in ("control", "md5sums"))
    check(f"{name}: maintainer scripts", scripts, expected)
    for script in scripts:
        check(f"{name}: {script} mode", oct((control / script).stat().st_mode & 0o777), "0o755")
        text = (control / script).read_text()
        if f" -p {python_package}" not in text:
            failures.append(f"{name}: {script} does not name the package: {text!r}")

# Installed by dpkg into a root of its own (--unpack places and registers the files).
root = work / "root"
admin = root / "var/lib/dpkg"
for sub in ("info", "updates", "triggers"):
    (admin / sub).mkdir(parents=True, exist_ok=True)
(admin / "status").touch()
subprocess.run(["dpkg", f"--root={root}", "--log=/dev/null", "--force-not-root",
                "--force-depends", "--unpack", *deb_of.values()], check=True,
               stdout=subprocess.DEVNULL)


def files_of(name):
    check(f"{name}: package state", output("dpkg-query", f"--admindir={admin}", "-W",
                                           "-f=${db:Status-Abbrev}", name).strip(), "iU")
    return sorted(p for p in output("dpkg-query", f"--admindir={admin}", "-L", name).split()
                  if (root / p.lstrip("/")).is_file())


check(f"files of {package}", files_of(package), sorted([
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
    f"/usr/share/applications/{app_id}.desktop",
    f"/usr/share/metainfo/{app_id}.metainfo.xml",
    f"/usr/share/icons/hicolor/48x48/apps/{app_id}.png",
    f"/usr/share/icons/hicolor/128x128/apps/{app_id}.png",
    f"/usr/share/icons/hicolor/256x256/apps/{app_id}.png",
    f"/usr/share/icons/hicolor/scalable/apps/{app_id}.svg",
    # For editors and client authors.
    f"/usr/share/{package}/scenario.schema.json",
    f"/usr/share/{package}/control.schema.json",
    f"/usr/share/{package}/tavrik.luacheckrc",
    f"/usr/share/{package}/vscode/package.json",
    f"/usr/share/{package}/vscode/extension.js",
    f"/usr/share/{package}/vscode/README.md",
]))
dist_packages = root / "usr/lib/python3/dist-packages"
check(f"files of {python_package}", files_of(python_package), sorted([
    f"/usr/share/doc/{python_package}/copyright",
    f"/usr/share/doc/{python_package}/changelog.gz",
    # The Python package and the folder that registers its pytest plugin (made by CMake).
    *[f"/usr/lib/python3/dist-packages/{p.relative_to(source / 'python')}"
      for p in (source / "python/tavrik").rglob("*")
      if p.is_file() and "__pycache__" not in p.parts],
    "/usr/lib/python3/dist-packages/tavrik.dist-info/METADATA",
    "/usr/lib/python3/dist-packages/tavrik.dist-info/entry_points.txt",
]))
for name in (package, python_package):
    check(f"{name}: copyright file", (root / f"usr/share/doc/{name}/copyright").read_bytes(),
          (pathlib.Path(build) / "packaging/copyright").read_bytes())

# Python finds the package and its pytest plugin where the package put them; nothing is
# written into the root while it does (-B: no compiled files beside the sources).
found = subprocess.run(
    [sys.executable, "-B", "-c",
     "import importlib.metadata as m, tavrik\n"
     "print(tavrik.__file__)\n"
     "print(m.distribution('tavrik').locate_file(''))\n"
     "print(sorted(e.value for e in m.entry_points(group='pytest11') if e.name == 'tavrik'))\n"],
    capture_output=True, text=True, cwd=work,
    env=dict(os.environ, PYTHONPATH=str(dist_packages)))
check("tavrik imported from the package's files",
      (found.returncode, found.stdout.splitlines(), found.stderr),
      (0, [str(dist_packages / "tavrik/__init__.py"), str(dist_packages),
           "['tavrik.pytest_plugin']"], ""))

layout = subprocess.run([sys.executable, str(here / "test_install.py"), str(root / "usr"),
                         libdir, app_id, standin_dir, package, *programs])
if layout.returncode != 0:
    failures.append("the installed package's tree fails its checks (above)")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{pathlib.Path(deb_of[package]).name}: Depends: {depends}")
print(f"{pathlib.Path(deb_of[python_package]).name}: Depends: {python_depends}")
print("all package checks passed")
