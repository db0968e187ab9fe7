#!/usr/bin/env python3
"""Writes the seed corpus of emul_fuzzer (fuzz/corpus/emul): call sequences in the fuzzer's
input format, each a typical session, so that fuzzing starts from the library's main paths.
With a second folder, also the seeds of emul_lua_fuzzer (fuzz/corpus/emul_lua): Lua
applications (the examples and scripts that try to break out), each with a call sequence.

    make_seeds.py <output folder> [<Lua output folder>]
"""
import os
import struct
import sys


def init():
    return bytes([0]) + struct.pack("<i", 0)


def key(code):
    return bytes([1, code])


def odd_key(text):  # 0-2 bytes; None for a null pointer
    return bytes([2, 3]) if text is None else bytes([2, len(text)]) + text


def pins(mask):
    return bytes([3]) + struct.pack("<i", mask)


def send(port_index, text):  # port_index into the fuzzer's table: 0-2 the ports, 6-9 bad ones
    return bytes([4, port_index]) + struct.pack("<H", len(text)) + text


def snap(flags=0):
    return bytes([6, 0, flags])


def wait(ms):
    return bytes([7]) + struct.pack("<H", ms)


def jump(ms, wall=None):
    out = bytes([8]) + struct.pack("<i", ms)
    return out + (bytes([1]) + struct.pack("<6i", *wall) if wall else bytes([0]))


def version():
    return bytes([9])


def typed(text):
    return b"".join(key(c) for c in text)


online = wait(1200)
commands = [b"OUT 1 ON", b"TEXT 1 0 hello", b"RELAY 2 300", b"INPUTS?", b"VERSION?", b"CLS",
            b"CURSOR 3 5", b"CURSOR OFF", b"CURSOR ON", b"ONLINE OFF", b"ONLINE ON",
            b"RELAY 1 ON", b"OUT 4 off", b"BOGUS", b"TEXT 9 x hi", b"OUT 5 ON", b"TEXT 0 0 \x01\x7f\xe8"]
seeds = {
    "startup": snap() + wait(500) + snap() + wait(600) + snap() + version(),
    "commands": online + b"".join(send(0, c) + snap() for c in commands) + wait(400) + snap(),
    "busy": send(0, b"OUT 1 ON") + send(2, b"OUT 2 ON") + snap() + online + snap(),
    "keyboard": online + typed(b"hello") + key(13) + snap() + typed(b"ab") + key(212) + key(8)
    + key(213) + key(27) + typed(b"xyz") + key(13) + key(210) + key(210) + key(211) + key(13)
    + bytes(b"".join(key(c) for c in (200, 201, 202, 203, 220, 222, 5, 127, 255))) + snap(),
    "input_line_full": online + typed(b"abcdefghijklmnopqrstuvwxyz") + key(13) + snap(),
    "odd_keys": online + odd_key(b"") + odd_key(b"ab") + odd_key(None) + snap(),
    "inputs": online + pins(1) + pins(3) + pins(0) + pins(-1) + pins(0x7FFFFFF0) + snap()
    + send(0, b"INPUTS?") + snap(),
    "com2": online + send(1, b"hello") + send(1, b"two\r\nlines") + snap() + send(1, b"x" * 3000)
    + snap() + snap() + send(1, b"y" * 5000) + snap() + snap() + snap(),
    "service": online + send(2, b"OUT 3 ON") + send(2, b"VERSION?") + send(2, b"nonsense") + snap(),
    "long_command": online + send(0, b"TEXT 2 0 " + b"z" * 2500) + snap() + snap()
    + send(0, b"Q" * 4500) + snap() + snap() + snap(),
    "bad_ports": online + send(6, b"OUT 1 ON") + send(7, b"x") + send(8, b"x") + send(9, b"x")
    + send(0, b"") + snap(),
    "null_buffers": online + send(0, b"OUT 2 ON") + snap(0x01) + snap(0x1F) + snap(),
    "pulse_clock": online + send(0, b"RELAY 1 200") + wait(100) + snap() + wait(150) + snap()
    + jump(-5000) + snap() + jump(86_400_000, (2024, 12, 31, 23, 59, 59)) + snap()
    + jump(10, (-1, 99, -7, 2**31 - 1, -2**31, 61)) + snap(),
    "restart": online + send(0, b"OUT 1 ON") + typed(b"abc") + init() + snap() + online + snap(),
    "flood": online + b"".join(send(1, bytes([65 + i % 26]) * 4000) for i in range(20)) + snap(),
}



# emul_lua_fuzzer: the script, a NUL, then calls of one byte each (value % 8) and their bytes.
def lua_key(code):
    return bytes([0, code])


def lua_receive(port, text):
    return bytes([1, port, len(text)]) + text


def lua_inputs(mask):
    return bytes([2, mask])


def lua_wait(ms):  # in steps of 16 ms, up to 4 s
    return bytes([3, min(255, ms // 16)])


def lua_second():
    return bytes([4])


def lua_restart():
    return bytes([5, 0])


def lua_bad_key():
    return bytes([6])


examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "apps")


def example(name):
    with open(os.path.join(examples, name), "rb") as f:
        return f.read()


session = (lua_wait(1200) + lua_key(ord("a")) + lua_key(13) + lua_receive(0, b"OUT 1 ON")
           + lua_receive(0, b"RELAY 1 100") + lua_wait(200) + lua_receive(1, b"12.5 kg")
           + lua_receive(2, b"VERSION?") + lua_inputs(5) + lua_second() + lua_key(200)
           + lua_key(201) + lua_key(210) + lua_key(211) + lua_bad_key() + lua_restart()
           + lua_wait(1200) + lua_receive(0, b"LIMIT 10") + lua_receive(1, b"20 kg"))
lua_seeds = {
    "t4": example("t4.lua") + b"\0" + session,
    "weighing": example("weighing.lua") + b"\0" + session + lua_wait(4000),
    "dataentry": example("dataentry.lua") + b"\0" + lua_key(13) + lua_key(ord("A"))
    + lua_key(13) + lua_key(211) + lua_key(211) + lua_key(211) + lua_key(13),
    "api": b"""function on_key(c) terminal.display.write(c % 4, c % 20, tostring(c))
  terminal.output(c % 4 + 1, c % 2 == 0) terminal.relay(c % 2 + 1, c) end
function on_receive(p, t, cut) terminal.send(p, t) print(p, #t, cut) end
function on_input(n, on) terminal.display.cursor(n - 1, n) terminal.display.show_cursor(on) end
function on_clock() terminal.display.write(1, 0, os.date("%H:%M:%S")) end
local id = terminal.every(50, function() print(terminal.now(), terminal.inputs()[1]) end)
terminal.after(500, function() terminal.cancel(id) terminal.online(false) end)
\0""" + session,
    "loop": b"function on_key() while true do end end\0" + lua_key(1) + lua_key(2),
    "pcall_loop": b"function on_key() while true do pcall(function() while true do end end) end end\0"
    + lua_key(1),
    "memory": b"function on_key() local s = 'x' while true do s = s .. s end end\0" + lua_key(1),
    "coroutines": b"local gen = coroutine.wrap(function() while true do coroutine.yield(pcall("
    b"coroutine.yield, 1)) end end) function on_key(c) print(gen(c)) if c == 2 then while true do "
    b"coroutine.resume(coroutine.create(function() while true do end end)) end end end\0"
    + lua_key(1) + lua_key(3) + lua_key(2),
    "pattern": b"function on_receive(p, t) return t:find(('a*'):rep(20) .. 'b') end\0"
    + lua_receive(0, b"a" * 40),
    "recursion": b"local function f() return 1 + f() end function on_key() f() end\0" + lua_key(1),
    "error": b"function on_start() error('x') end\0" + lua_key(1) + lua_restart(),
    "syntax": b"function on_key( end\0" + lua_key(1),
    "escape": b"print(io, os.execute, require, debug, load('\\27Lua'))\0" + lua_key(1),
    # Work in library functions, where no instruction is counted: the call's time ends it.
    "gmatch_again": b"local it = ('a'):rep(1e5):gmatch(('a?'):rep(1e5)) "
    b"function on_key() print(pcall(it)) end\0" + lua_key(1) + lua_key(2) + lua_key(3),
    "upper_loop": b"local s = ('x'):rep(1 << 20) function on_key() while true do s:upper() end end\0"
    + lua_key(1),
    "sort_loop": b"local t = {} for i = 1, 20000 do t[i] = -i end "
    b"function on_receive() while true do table.sort(t) end end\0" + lua_receive(1, b"x"),
    "concat_loop": b"local s = ('x'):rep(1 << 18) terminal.after(10, function() "
    b"while true do local t = s .. s end end)\0" + lua_wait(16),
    "small_timers": b"local s = ('x'):rep(1 << 16) for i = 1, 200 do terminal.every(1, function() "
    b"local t = s:upper() end) end\0" + lua_wait(16) + lua_wait(16) + lua_key(1),
    "utf8": "terminal.display.write(0, 0, 'počet →') function on_receive(p, t, c, b) "
    "terminal.send(p, t) terminal.raw.send(p, b) print(terminal.display.line(0)) end "
    "function on_key(code, char) terminal.display.write(1, 0, char or '-') end\0".encode()
    + lua_receive(1, b"po\xe8et \x81") + lua_key(0xE8) + lua_key(200),
    "print_huge": b"local s = ('x'):rep(1 << 16) local t = {} for i = 1, 64 do t[i] = s end "
    b"function on_key() print(table.unpack(t)) error(s) end\0" + lua_key(1),
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {out}")
if len(sys.argv) > 2:
    lua_out = sys.argv[2]
    os.makedirs(lua_out, exist_ok=True)
    for name, data in lua_seeds.items():
        with open(os.path.join(lua_out, name), "wb") as f:
            f.write(data)
    print(f"{len(lua_seeds)} seeds in {lua_out}")
