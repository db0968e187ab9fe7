"""A stand-in for a terminal's control link that answers `lines` from lists made by a test,
as docs/control.md says the terminal does (at most 1000 lines a reply, merged by tick, the
transmitted first within a tick, `next`/`next_rx`, lines before the first kept are dropped);
every other request is answered {}. For the client's paging at exact page edges, which a
real terminal would take minutes of host lines to reach."""
from __future__ import annotations

import json
import os
import socket
import threading
from typing import Any

PER_REPLY = 1000


class FakeLink:
    def __init__(self, folder: str, tx: int, rx: int, first_tx: int = 0, first_rx: int = 0):
        # Line n of tx has tick 2n and of rx 2n + 1: the directions alternate.
        self.kept = {"tx": (first_tx, tx), "rx": (first_rx, rx)}
        self.path = os.path.join(folder, "control")
        self.requests: list[dict[str, Any]] = []
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.path)
        self._server.listen(1)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._server.close()

    def _line(self, direction: str, n: int) -> dict[str, Any]:
        return {"n": n, "text": f"{direction} {n}", "direction": direction,
                "tick": 2 * n + (direction == "rx"), "time": n}

    def _lines(self, request: dict[str, Any]) -> dict[str, Any]:
        wanted = ["tx", "rx"] if request.get("direction") == "both" else [request.get("direction", "tx")]
        since = {"tx": request.get("since", 0), "rx": request.get("since_rx", 0)}
        at = {d: max(since[d], self.kept[d][0]) for d in wanted}
        dropped = sum(max(0, self.kept[d][0] - since[d]) for d in wanted)
        lines = []
        while len(lines) < PER_REPLY:
            ready = [d for d in wanted if at[d] < self.kept[d][1]]
            if not ready:
                break
            d = min(ready, key=lambda d: (2 * at[d] + (d == "rx")))
            lines.append(self._line(d, at[d]))
            at[d] += 1
        reply: dict[str, Any] = {"lines": lines, "dropped": dropped}
        for d in wanted:
            reply["next" if d == "tx" else "next_rx"] = at[d]
        return reply

    def _serve(self) -> None:
        try:
            client, _ = self._server.accept()
        except OSError:
            return
        with client, client.makefile("rwb") as stream:
            stream.write(json.dumps({"greeting": {"protocol": 1}}).encode() + b"\n")
            stream.flush()
            for raw in stream:
                request = json.loads(raw)
                self.requests.append(request)
                ok = self._lines(request) if request.get("do") == "lines" else {}
                stream.write(json.dumps({"id": request.get("id"), "ok": ok}).encode() + b"\n")
                stream.flush()
