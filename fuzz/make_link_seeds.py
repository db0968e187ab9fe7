#!/usr/bin/env python3
"""Writes the seed corpus of link_fuzzer (fuzz/corpus/link): a client's sessions with a port
link in the fuzzer's input format, so that fuzzing starts from the link's main paths.

    make_link_seeds.py <output folder>
"""
import os
import struct
import sys


def header(raw=False, pending_limit=16, out_limit=255):
    """pending_limit: (64 + n * 64) bytes; out_limit: (1 + n * 64) bytes."""
    return bytes([1 if raw else 0, pending_limit, out_limit])


def write(text, length=None):
    """The client writes text (repeated up to length; a length byte over 239 means
    (n - 239) KiB)."""
    length_byte = len(text) if length is None else length
    return bytes([0, length_byte, len(text) - 1]) + text


def leave():
    return bytes([2])


def refresh():
    return bytes([3])


def backlog():
    return bytes([4])


def transmit(text, length=None):
    return bytes([5]) + struct.pack("<H", len(text) if length is None else length) \
        + bytes([len(text) - 1]) + text


def client_reads(n):
    return bytes([6]) + struct.pack("<H", n)


def client_gone_out():
    return bytes([7])


seeds = {
    "commands": header() + write(b"VERSION?\r\n") + refresh() + write(b"OUT 2 ON\n")
    + write(b"INPUTS?\r") + write(b"\n") + refresh() + refresh(),
    "mid_line_leave": header() + write(b"OUT 1 O") + leave() + write(b"OUT 2 ON\r\n") + refresh(),
    "nul_bytes": header() + write(b"a\0b\0\r\n") + write(b"\0\0\0\n") + refresh(),
    "flood": header() + write(b"line of text\r\n", 250) * 2 + write(b"more\n", 250) + backlog()
    + refresh() * 40 + write(b"x\n", 200) + refresh() * 40,
    "long_line": header() + write(b"y", 255) * 5 + write(b"\n") + refresh() * 5,
    "raw": header(raw=True) + write(b"a\r\nb", 240) + refresh() + write(b"\0c") + leave()
    + refresh(),
    "slow_client": header(out_limit=4) + transmit(b"OK\r\n", 100) + transmit(b"IN 1 ON\r\n", 200)
    + client_reads(50) + transmit(b"z", 300) + client_reads(1000) + client_gone_out()
    + transmit(b"after\r\n"),
    "reconnects": header() + (write(b"VERSION?\r\n") + refresh() + leave()) * 10
    + write(b"half") + leave() + leave() + write(b"\r\nend\n") + refresh(),
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {out}")
