#!/usr/bin/env python3
"""The optimised program needs only the C library (and its loader) at
start-up: the maths library and libcrypt are loaded on first use, so a
direct reference to one of their functions, from the core or from the
static C++ runtime, would load them into every run. Reads the program's
dynamic section.

    needed_libraries.py path/to/vesk
"""
import struct
import sys

ALLOWED = {b"libc.so.6", b"ld-linux-x86-64.so.2"}
DT_NULL, DT_NEEDED, DT_STRTAB = 0, 1, 5
PT_LOAD, PT_DYNAMIC = 1, 2


def needed(path):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise SystemExit(f"{path}: not a 64-bit ELF file")
    phoff = struct.unpack_from("<Q", data, 0x20)[0]
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads, dynamic = [], None
    for i in range(phnum):
        kind, _, off, vaddr, _, filesz, _, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if kind == PT_LOAD:
            loads.append((vaddr, off, filesz))
        elif kind == PT_DYNAMIC:
            dynamic = (off, filesz)
    if dynamic is None:
        raise SystemExit(f"{path}: no dynamic section")

    def file_offset(addr):
        for vaddr, off, size in loads:
            if vaddr <= addr < vaddr + size:
                return addr - vaddr + off
        raise SystemExit(f"{path}: address {addr:#x} outside the file")

    entries = []
    for k in range(dynamic[1] // 16):
        tag, value = struct.unpack_from("<qQ", data, dynamic[0] + k * 16)
        if tag == DT_NULL:
            break
        entries.append((tag, value))
    strtab = file_offset(next(v for t, v in entries if t == DT_STRTAB))
    return [data[strtab + v:data.index(b"\0", strtab + v)] for t, v in entries if t == DT_NEEDED]


def main():
    libs = needed(sys.argv[1])
    if b"libc.so.6" not in libs:
        print(f"libc.so.6 missing from {libs}")
        return 1
    extra = [lib.decode() for lib in libs if lib not in ALLOWED]
    if extra:
        print("loaded at start-up besides the C library: " + ", ".join(extra))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
