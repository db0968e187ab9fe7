"""Drive and watch the Tavrik terminal emulator from a test program.

    import tavrik

    with tavrik.serve() as term:                 # emulator-run --serve, pty links
        host = open_serial(term.port_path("com1"))
        term.type("12")
        term.key("Enter")
        term.expect(port={"com1": {"equals": "12"}})

The client speaks the control link's JSON Lines protocol (docs/control.md); the pytest
plugin (tavrik.pytest_plugin) gives tests a fresh served terminal as the fixture `terminal`.
"""
from .client import ExpectationFailed, NoReply, ProtocolError, Terminal
from .serve import ServeError, serve

__all__ = ["Terminal", "ExpectationFailed", "NoReply", "ProtocolError", "ServeError", "serve"]
