"""The luacheck standard of applications (packaging/tavrik.luacheckrc) against the sandbox
itself: every name the real library's sandbox gives an application passes, every name of Lua
5.4's own library that the sandbox leaves out is reported, and so is each planted mistake of
a table of small bad applications; the example applications pass; the events it lets an
application define are the docs'. Both ways of using it are tried: as the configuration
(--config) and as the standard "tavrik" of a project's own configuration.

    EMULATOR_RUN=build/runner/emulator-run DATA_DIR=build/share/tavrik-terminal-emulator \\
        python3 -m pytest tests/schema/test_lua_standard.py
"""
import re
import subprocess
import sys
import time

import pytest

from schemas import DATA, SOURCE

sys.path.insert(0, str(SOURCE / "tests" / "control"))
from controlclient import Served  # noqa: E402

STANDARD = SOURCE / "packaging" / "tavrik.luacheckrc"
HERE = SOURCE / "tests" / "schema"
WARNING = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+):(?P<column>\d+): \((?P<code>[WE]\d+)\) "
                     r"(?P<message>.*)$")


def luacheck(folder, files, how="config"):
    """luacheck's warnings for the files: [(file name, line, code, message)], and its status."""
    if how == "config":
        options = ["--config", str(STANDARD)]
    else:
        project = folder / ".luacheckrc"
        project.write_text(f'stds.tavrik = dofile("{STANDARD}")\n')
        options = ["--config", str(project), "--std", "tavrik"]
    run = subprocess.run(["luacheck", "--no-color", "--no-cache", "--codes", "--formatter",
                          "plain", *options, *map(str, files)], capture_output=True, text=True,
                         timeout=120)
    found = [WARNING.match(line) for line in run.stdout.splitlines()]
    assert all(found), run.stdout + run.stderr
    return [(m["file"].rsplit("/", 1)[-1], int(m["line"]), m["code"], m["message"])
            for m in found], run.returncode


@pytest.fixture(scope="module")
def sandbox_names(tmp_path_factory):
    """Every name the library's sandbox gives an application: {path: Lua type}, as
    sandbox_names.lua prints them on the internal port of emulator-run --serve."""
    served = Served(tmp_path_factory.mktemp("serve"), "--com1", "none",
                    "--app", str(HERE / "sandbox_names.lua"))
    client = served.client()
    # Printed as it loads, before the client came: read from the port's kept lines.
    deadline = time.monotonic() + 30
    lines = []
    while "NAMES END" not in lines and time.monotonic() < deadline:
        time.sleep(0.05)
        lines = [line["text"] for line in client.ok("lines", port="int")["lines"]]
    client.close()
    served.stop()
    names = dict(line.split(" ")[1:3] for line in lines if line.startswith("NAME "))
    assert "terminal.display.write" in names and "string.upper" in names
    return names


@pytest.fixture(scope="module")
def lua_names():
    """Every global of Lua 5.4's own library (with 5.3's compatible functions, as Debian builds
    it) and their fields, from luacheck's own standard lua54c."""
    script = """
package.path = "/usr/share/lua/5.1/?.lua;/usr/share/lua/5.1/?/init.lua;" .. package.path
local std = require("luacheck.builtin_standards").lua54c
for _, part in ipairs({"globals", "read_globals"}) do
  for name, def in pairs(std[part] or {}) do
    print(name)
    for field in pairs(type(def) == "table" and def.fields or {}) do print(name .. "." .. field) end
  end
end
"""
    run = subprocess.run(["lua5.1", "-e", script], capture_output=True, text=True, check=True)
    # _ENV is the language's, not a global; luacheck lists string methods under _VERSION.
    names = {n for n in run.stdout.split() if n != "_ENV" and not n.startswith("_VERSION.")}
    assert {"io.open", "debug.traceback", "string.dump", "math.pow"} <= names
    return names


def lines_of(folder, name, lines):
    path = folder / name
    path.write_text("".join(line + "\n" for line in lines))
    return path


@pytest.mark.parametrize("how", ["config", "std"])
def test_every_name_of_the_sandbox_passes(tmp_path, sandbox_names, how):
    used = [f"local _ = {path}" for path in sorted(sandbox_names) if not path.startswith("_G.")]
    warnings, status = luacheck(tmp_path, [lines_of(tmp_path, "all.lua", used)], how)
    assert (warnings, status) == ([], 0)


def test_a_name_the_sandbox_lacks_is_reported(tmp_path, sandbox_names, lua_names):
    """Walks both lists: every name of Lua's library that the sandbox does not give, and a name
    nobody gives in each of the sandbox's tables, is reported on its own line."""
    removed = sorted(lua_names - set(sandbox_names) - {"_G"})
    assert {"io", "io.open", "debug.traceback", "os.execute", "string.dump", "require",
            "dofile", "loadfile", "warn", "package.path"} <= set(removed)
    made_up = [f"{path}.not_there" for path, kind in sorted(sandbox_names.items())
               if kind == "table" and path != "_G"]
    used = [f"local _ = {path}" for path in removed + made_up]
    warnings, status = luacheck(tmp_path, [lines_of(tmp_path, "removed.lua", used)])
    reported = {line for _, line, _, _ in warnings}
    assert sorted(set(range(1, len(used) + 1)) - reported) == [], "lines not reported"
    assert status == 1


def test_the_events_are_the_docs(tmp_path):
    docs = (SOURCE / "docs" / "lua-api.md").read_text(encoding="utf-8")
    section = docs[docs.index("## Events"):docs.index("## Sandbox")]
    events = re.findall(r"^\| `(on_\w+)\(", section, re.M)
    assert len(events) >= 5
    defined = [f"function {event}() end" for event in events]
    warnings, status = luacheck(tmp_path, [lines_of(tmp_path, "events.lua", defined)])
    assert (warnings, status) == ([], 0)


# Small applications, each with one mistake (on the first line, or the one that ends "-- here"),
# and what luacheck says of it.
PLANTED = [
    ("a misspelt terminal field", ['terminal.dispaly.write(0, 0, "x")'],
     "W143", "undefined field 'dispaly.write' of global 'terminal'"),
    ("a misspelt nested field", ['terminal.raw.writ(0, 0, "x")'],
     "W143", "undefined field 'raw.writ' of global 'terminal'"),
    ("a misspelt call", ["terminal.sendd('com1', 'x')"],
     "W143", "undefined field 'sendd' of global 'terminal'"),
    ("io.open", ['local f = io.open("/etc/passwd")', "print(f)"],
     "W113", "undefined variable 'io'"),
    ("debug.traceback", ["print(debug.traceback())"], "W113", "undefined variable 'debug'"),
    ("os.execute", ['os.execute("ls")'], "W143", "undefined field 'execute' of global 'os'"),
    ("os.getenv", ['print(os.getenv("HOME"))'], "W143", "undefined field 'getenv' of global 'os'"),
    ("string.dump", ["print(string.dump(print))"],
     "W143", "undefined field 'dump' of global 'string'"),
    ("require", ['local json = require("json")', "print(json)"],
     "W113", "undefined variable 'require'"),
    ("dofile", ['dofile("other.lua")'], "W113", "undefined variable 'dofile'"),
    ("package", ["print(package.path)"], "W113", "undefined variable 'package'"),
    ("a global that leaks", ["function on_key(code)", "  last = code  -- here", "end"],
     "W111", "setting non-standard global variable 'last'"),
    ("a misspelt event", ["function on_keys(code)", "  print(code)", "end"],
     "W111", "setting non-standard global variable 'on_keys'"),
    ("terminal replaced", ["terminal = {}"], "W121", "setting read-only global variable 'terminal'"),
    ("a terminal field replaced", ["terminal.send = print"],
     "W122", "setting read-only field 'send' of global 'terminal'"),
    ("a library's field replaced", ["string.upper = string.lower"],
     "W122", "setting read-only field 'upper' of global 'string'"),
]


@pytest.mark.parametrize("name,lines,code,message", PLANTED, ids=[p[0] for p in PLANTED])
def test_each_planted_mistake_is_reported(tmp_path, name, lines, code, message):
    warnings, status = luacheck(tmp_path, [lines_of(tmp_path, "bad.lua", lines)])
    here = next((i + 1 for i, line in enumerate(lines) if line.endswith("-- here")), 1)
    assert len(warnings) == 1, warnings
    assert (warnings[0][1], warnings[0][2]) == (here, code) and message in warnings[0][3], warnings
    assert status == 1


def test_the_example_applications_pass(tmp_path):
    apps = sorted((SOURCE / "examples" / "apps").glob("*.lua"))
    assert apps
    for how in ("config", "std"):
        assert luacheck(tmp_path, apps, how) == ([], 0)


def test_the_installed_standard_is_the_source():
    assert DATA is not None, "DATA_DIR names the build's data folder"
    assert (DATA / "tavrik.luacheckrc").read_bytes() == STANDARD.read_bytes()
