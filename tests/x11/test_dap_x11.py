"""A debugger attached to the window (emulator --dap LINK) on a bare X server, with the real
library: a breakpoint in on_key stops the application; while it is stopped the window still
paints (a screenshot then is the window as it was before the stop), a control client's state is
answered and its type waits; after continue everything goes on, and a stopped window quits on
request.

    xvfb-run.sh python3 -m pytest tests/x11/test_dap_x11.py   (EMULATOR names the program)
"""
import base64
import pathlib
import shutil
import socket
import sys
import tempfile
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "control"))
sys.path.insert(0, str(HERE.parent / "debugger"))
sys.path.insert(0, str(HERE.parent))
import dapclient  # noqa: E402
from controlclient import Client, Served  # noqa: E402
from pngpixels import png_pixels  # noqa: E402

APP = """function on_start()
  terminal.display.write(0, 0, "READY")
end
function on_key(code)
  terminal.display.write(1, 0, "key " .. code)
end
"""


@pytest.fixture
def window():
    # A short folder: a socket's path has at most 107 bytes.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="dapx", dir="/tmp"))
    app = folder / "app.lua"
    app.write_text(APP)
    served = Served(folder, "--com1", "none", "--com2", "none", "--int", "none",
                    "--control", f"unix:{folder}/control", "--dap", f"unix:{folder}/dap",
                    "--app", str(app), kind="panel")
    try:
        client = served.client()
        client.ok("expect", display={"line": 0, "equals": "READY"}, within="10s")
        line = served.proc.stdout.readline().rstrip("\n")
        assert line == f"Debug adapter: unix:{folder}/dap", line
        sock = socket.socket(socket.AF_UNIX)
        sock.settimeout(dapclient.TIMEOUT)
        sock.connect(str(folder / "dap"))
        debugger = dapclient.Client(sock=sock)
        debugger.ok("initialize", adapterID="tavrik")
        debugger.ok("attach")
        debugger.set_breakpoints(app, [5])
        debugger.ok("configurationDone")
    except BaseException:
        served.stop()
        shutil.rmtree(folder, ignore_errors=True)
        raise
    yield served, client, debugger, app
    client.close()
    debugger.kill()
    served.stop()
    shutil.rmtree(folder, ignore_errors=True)


def screenshot(client):
    shot = client.ok("screenshot")
    return png_pixels(base64.b64decode(shot["png"]))


def test_a_stopped_window_paints_answers_state_and_keeps_actions(window):
    served, client, debugger, app = window
    before = screenshot(client)
    typist = Client(served.path)
    typist.send_line(b'{"id": 1, "do": "type", "text": "A"}')
    stop = debugger.stopped()
    assert stop["reason"] == "breakpoint"
    assert debugger.frames()[0]["name"] == "on_key"
    # Stopped: the window paints itself as it was, the control link answers what reads, and
    # the refresh calls nothing in the library (no snapshot taken: the tick stands).
    assert screenshot(client) == before
    state = client.ok("state")
    assert state["display"][0].startswith("READY")
    time.sleep(0.3)
    assert client.ok("state")["tick"] == state["tick"]
    client.send_line(b'{"id": 99, "do": "type", "text": "B"}')
    client.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        client.reply()
    client.sock.settimeout(10)
    debugger.set_breakpoints(app, [])
    debugger.ok("continue", threadId=1)
    assert typist.reply()["id"] == 1
    assert client.reply()["id"] == 99
    client.ok("expect", display={"line": 1, "equals": "key 66"}, within="5s")
    typist.close()


def test_a_stopped_window_quits_on_request(window):
    served, client, debugger, _ = window
    typist = Client(served.path)
    typist.send_line(b'{"id": 1, "do": "type", "text": "A"}')
    debugger.stopped()
    client.call("quit")
    assert served.proc.wait(timeout=10) == 0


def test_a_library_without_the_debugging_extension_refuses_dap(tmp_path):
    """One line on stderr and exit status 2, before the window opens."""
    import os
    import subprocess
    from controlclient import WINDOW
    env = dict(os.environ, LD_LIBRARY_PATH=os.environ["STANDIN_DIR"],
               XDG_RUNTIME_DIR=str(tmp_path))
    env.pop("DISPLAY", None)
    result = subprocess.run([WINDOW, "--dap"], capture_output=True, text=True, env=env,
                            timeout=30)
    assert result.returncode == 2
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and "no debugging extension (EmulGetDebugger)" in lines[0], lines
