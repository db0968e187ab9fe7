#!/usr/bin/env python3
"""Compiles emulator/emulator.rc with a resource compiler for Windows (mingw-w64 windres) and
reads the result back: the version record's numbers and texts, its language and code page,
and the icon group against the .ico it was made from.

    test_rc.py <windres> <emulator.rc> <project version a.b.c.d> <work folder>
"""
import pathlib
import struct
import subprocess
import sys

windres, rc, version, work = sys.argv[1:5]
work = pathlib.Path(work)
work.mkdir(parents=True, exist_ok=True)
rc = pathlib.Path(rc)
failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: {got!r}, expected {expected!r}")


def compile_rc(output_format, out):
    # Debian's windres looks for a mingw-w64 gcc to preprocess with; the host's cpp does.
    subprocess.run([windres, "--preprocessor=cpp", "--preprocessor-arg=-DRC_INVOKED",
                    "-I", str(rc.parent), "-O", output_format, "-i", str(rc), "-o", str(out)],
                   check=True, cwd=rc.parent)
    return out.read_bytes()


def read_id(data, pos):
    """A resource type or name: an ordinal (0xFFFF, n) or a NUL-terminated UTF-16 string."""
    (first,) = struct.unpack_from("<H", data, pos)
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def resources(data):
    """(type, name, language, bytes) of each resource in a .res file."""
    out, pos = [], 0
    while pos + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, pos)
        rtype, p = read_id(data, pos + 8)
        name, p = read_id(data, p)
        p = (p + 3) & ~3
        _, _, language = struct.unpack_from("<IHH", data, p)
        body = data[pos + header:pos + header + size]
        if rtype != 0:  # the empty entry that opens every .res file
            out.append((rtype, name, language, body))
        pos = (pos + header + size + 3) & ~3
    return out


def node(data, pos):
    """One block of a version record: (key, value bytes, type, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    p = pos + 6
    key_end = p
    while struct.unpack_from("<H", data, key_end)[0] != 0:
        key_end += 2
    key = data[p:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[p:p + value_size]
    p = (p + value_size + 3) & ~3
    children = []
    while p < end:
        child = node(data, p)
        children.append(child[:4])
        p = (child[4] + 3) & ~3
    return key, value, kind, children, end


def text(value):
    return value.decode("utf-16-le").split("\0")[0]


res = compile_rc("res", work / "emulator.res")
items = resources(res)
RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16

# The version record.
versions = [body for rtype, _, language, body in items if rtype == RT_VERSION]
check("version records", len(versions), 1)
check("languages of the version record",
      {language for rtype, _, language, _ in items if rtype == RT_VERSION}, {0x0405})
key, fixed, _, children, _ = node(versions[0], 0)
check("root key", key, "VS_VERSION_INFO")
(signature, _, file_ms, file_ls, product_ms, product_ls, _, flags, os_, ftype,
 _, _, _) = struct.unpack("<13I", fixed)
check("fixed record signature", hex(signature), hex(0xFEEF04BD))
numbers = [int(n) for n in version.split(".")]
packed = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
check("FILEVERSION", (file_ms, file_ls), packed)
check("PRODUCTVERSION", (product_ms, product_ls), packed)
check("FILEFLAGS", flags, 0)
check("FILEOS (VOS__WINDOWS32)", os_, 0x4)
check("FILETYPE (VFT_APP)", ftype, 0x1)

blocks = {c[0]: c for c in children}
check("blocks", sorted(blocks), ["StringFileInfo", "VarFileInfo"])
tables = blocks["StringFileInfo"][3]
check("string tables", [t[0] for t in tables], ["040504E2"])
strings = {c[0]: text(c[1]) for c in tables[0][3]}
check("texts", strings, {
    "CompanyName": "Tavrik",
    "FileDescription": "Tavrik Terminal Emulator",
    "FileVersion": version,
    "InternalName": "",
    "LegalCopyright": "Copyright (C) 2026 Tavrik",
    "LegalTrademarks": "",
    "OriginalFilename": "emulator.exe",
    "ProductName": "Tavrik Terminal",
    "ProductVersion": version,
    "Comments": "",
})
translations = blocks["VarFileInfo"][3]
check("VarFileInfo", [(t[0], struct.unpack("<HH", t[1])) for t in translations],
      [("Translation", (0x0405, 1250))])
# Windows reads these texts as UTF-16.
for expected in ("Tavrik Terminal Emulator", "emulator.exe", "040504E2"):
    if expected.encode("utf-16-le") not in res:
        failures.append(f"{expected!r} is not in the compiled record as UTF-16")

# The icon group lists the .ico's images, each stored as an icon resource.
ico = (rc.parent / "emulator.ico").read_bytes()
_, ico_type, ico_count = struct.unpack_from("<HHH", ico, 0)
check(".ico type", ico_type, 1)
ico_sizes = [struct.unpack_from("<BB", ico, 6 + 16 * i) for i in range(ico_count)]
ico_sizes = [(w or 256, h or 256) for w, h in ico_sizes]
groups = [body for rtype, _, _, body in items if rtype == RT_GROUP_ICON]
check("icon groups", len(groups), 1)
_, _, count = struct.unpack_from("<HHH", groups[0], 0)
group_sizes = [struct.unpack_from("<BB", groups[0], 6 + 14 * i) for i in range(count)]
check("icon sizes in the group", [(w or 256, h or 256) for w, h in group_sizes], ico_sizes)
check("icon sizes in the .ico", sorted(ico_sizes), [(16, 16), (32, 32), (48, 48), (256, 256)])
check("icon resources", len([1 for rtype, *_ in items if rtype == RT_ICON]), ico_count)

# What a Windows link takes: a COFF object with a resource section.
obj = compile_rc("coff", work / "emulator_rc.o")
machine, sections = struct.unpack_from("<HH", obj, 0)
check("COFF machine (x86-64)", hex(machine), hex(0x8664))
names = [obj[20 + 40 * i:28 + 40 * i].rstrip(b"\0") for i in range(sections)]
check("COFF sections", names, [b".rsrc"])

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"emulator.rc: version {version}, {len(strings)} texts in 040504E2, "
      f"icons {ico_sizes}: all checks passed")
