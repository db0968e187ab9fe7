"""A pretend host program on Com1: asks the operator for a weight on the display, waits for
the answer, then switches Output 2 on. Prints what it received.

    host.py PORT_PATH
"""
import os
import sys

fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)


def send(line: str) -> None:
    os.write(fd, line.encode() + b"\r\n")


def lines():
    buffer = b""
    while True:
        while b"\n" not in buffer:
            chunk = os.read(fd, 4096)
            if not chunk:
                return
            buffer += chunk
        line, buffer = buffer.split(b"\n", 1)
        yield line.rstrip(b"\r").decode("cp1250")


send("TEXT 2 0 Weight?")
for line in lines():
    if line == "OK":
        continue
    if line.startswith("ERR"):
        sys.exit(f"terminal refused: {line}")
    send("OUT 2 ON")
    print(f"weight {line}", flush=True)
    break
