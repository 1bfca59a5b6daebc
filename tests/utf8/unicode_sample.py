#!/usr/bin/env python3
"""Prints Python's view of a sample of the code points assigned by
Unicode 5.2, one line each: code point, general category, then the full
upper, lower, title and fold mappings as dot-joined hex code points, or
"-" where a mapping involves a character newer than 5.2 (the interpreter
then keeps the character as it is, and the line is not comparable), then
the letters of the binary properties it has, read from the data files
themselves: A Alphabetic, W White_Space, U Uppercase, L Lowercase,
S ID_Start, C ID_Continue, X Hex_Digit (or "." for none).

Usage: unicode_sample.py UCD_DIR"""
import os
import sys
import unicodedata

ucd = sys.argv[1]
old = set()
with open(os.path.join(ucd, "DerivedAge.txt"), encoding="utf-8") as f:
    for line in f:
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        rng, age = (x.strip() for x in line.split(";"))
        if tuple(int(x) for x in age.split(".")) > (5, 2):
            continue
        lo, _, hi = rng.partition("..")
        old.update(range(int(lo, 16), int(hi or lo, 16) + 1))

BINARY = {"Alphabetic": "A", "White_Space": "W", "Uppercase": "U", "Lowercase": "L",
          "ID_Start": "S", "ID_Continue": "C", "Hex_Digit": "X"}
props = {}
for fname in ("PropList.txt", "DerivedCoreProperties.txt"):
    with open(os.path.join(ucd, fname), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            rng, name = (x.strip() for x in line.split(";"))
            if name not in BINARY:
                continue
            lo, _, hi = rng.partition("..")
            for c in range(int(lo, 16), int(hi or lo, 16) + 1):
                props[c] = props.get(c, "") + BINARY[name]

# Latin in full, then whole 64-character blocks spread over the code space:
# every block checked costs one table decoding per property.
sample = [c for c in range(0, 0x250) if c in old]
for base in list(range(0x0300, 0x10000, 0x540)) + list(range(0x10000, 0x30000, 0x2C40)):
    sample += [c for c in range(base, base + 64) if c in old]
for c in sample:
    ch = chr(c)
    out = ["%x" % c, unicodedata.category(ch)]
    for m in (ch.upper(), ch.lower(), ch.title(), ch.casefold()):
        cps = [ord(x) for x in m]
        out.append(".".join("%x" % x for x in cps) if all(x in old for x in cps) else "-")
    out.append(props.get(c, "."))
    print(" ".join(out))
