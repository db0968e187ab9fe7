"""The Python package's client on a TCP control link: it reads the token from the file the
start line names, and says so when it has none. Runs emulator-run --serve with the real
library; the package is the one in python/.

    EMULATOR_RUN=build/runner/emulator-run python3 -m pytest tests/control/test_python_token.py
"""
import pathlib
import sys

import pytest

from controlclient import Served

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
import tavrik  # noqa: E402

PORTS = ("--com1", "none", "--com2", "none", "--int", "none")


@pytest.fixture
def served(tmp_path):
    s = Served(tmp_path, *PORTS, "--control", "tcp:0")
    yield s
    s.stop()


def address(served):
    host, port = served.control[4:].rsplit(":", 1)
    return host, int(port)


def test_token_from_its_file(served):
    with tavrik.Terminal(tcp=address(served), token_file=str(served.token_file)) as term:
        assert term.state()["tick"] >= 0


def test_no_token(served):
    with pytest.raises(tavrik.ProtocolError) as error:
        tavrik.Terminal(tcp=address(served))
    assert error.value.code == "unauthorized"
    assert "token_file=" in error.value.message


def test_wrong_token(served, tmp_path):
    wrong = tmp_path / "wrong"
    wrong.write_text("0" * 64 + "\n")
    with pytest.raises(tavrik.ProtocolError) as error:
        tavrik.Terminal(tcp=address(served), token_file=str(wrong))
    assert error.value.code == "unauthorized"
