#!/usr/bin/env python3
"""Unicode::Normalize against Unicode's own conformance file and against
Python's unicodedata.

  conformance.py VESK UCD_DIR

1. Every line of NormalizationTest.txt whose characters are all assigned
   in Unicode 5.2.0 must satisfy the file's invariants for NFC, NFD, NFKC
   and NFKD.
2. Random strings of 5.2.0 characters, weighted toward combining marks,
   Hangul and characters with decompositions, must normalise as Python's
   unicodedata does (its database is newer, but normalisation of
   characters already assigned in 5.2.0 is stable across versions).
The strings go to one vesk process as hex lines; it prints the four forms.
"""
import bz2
import os
import random
import subprocess
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools"))
from gen_unf_tables import assigned_by  # noqa: E402

DRIVER = r'''
use Unicode::Normalize;
sub h { join " ", map { sprintf "%X", ord } split //, $_[0] }
while (my $line = <STDIN>) {
    chomp $line;
    my $s = join "", map { chr hex } split / /, $line;
    print join(";", h(NFC($s)), h(NFD($s)), h(NFKC($s)), h(NFKD($s))), "\n";
}
'''


def run(vesk, strings):
    text = "".join(" ".join("%X" % ord(c) for c in s) + "\n" for s in strings)
    out = subprocess.run([vesk, "-e", DRIVER], input=text.encode(), capture_output=True, check=True)
    res = []
    for line in out.stdout.decode().splitlines():
        res.append(["".join(chr(int(x, 16)) for x in f.split()) for f in line.split(";")])
    if len(res) != len(strings):
        sys.exit(f"vesk answered {len(res)} lines for {len(strings)}: {out.stderr.decode()[:500]}")
    return res


def conformance_lines(ucd, ok):
    with bz2.open(f"{ucd}/NormalizationTest.txt.bz2", "rt", encoding="utf-8") as f:
        for line in f:
            line = line.split("#")[0].strip()
            if not line or line.startswith("@"):
                continue
            cols = [[int(x, 16) for x in c.split()] for c in line.split(";")[:5]]
            if all(cp in ok for c in cols for cp in c):
                yield ["".join(map(chr, c)) for c in cols]


def main():
    vesk, ucd = sys.argv[1], sys.argv[2]
    ok = assigned_by(ucd)
    lines = list(conformance_lines(ucd, ok))
    strings = [s for cols in lines for s in cols]
    got = dict(zip(strings, run(vesk, strings)))
    fails = 0
    for c1, c2, c3, c4, c5 in lines:
        want = {
            0: [(c2, (c1, c2, c3)), (c4, (c4, c5))],
            1: [(c3, (c1, c2, c3)), (c5, (c4, c5))],
            2: [(c4, (c1, c2, c3, c4, c5))],
            3: [(c5, (c1, c2, c3, c4, c5))],
        }
        for form, pairs in want.items():
            for expect, srcs in pairs:
                for s in srcs:
                    if got[s][form] != expect:
                        fails += 1
                        if fails <= 10:
                            print(f"form {form} of {s!r}: {got[s][form]!r}, want {expect!r}")
    print(f"{len(lines)} conformance lines, {fails} failures")

    rng = random.Random(52)
    pool = sorted(cp for cp in ok if cp < 0x30000 and not 0xD800 <= cp <= 0xDFFF
                  and (unicodedata.decomposition(chr(cp)) or unicodedata.combining(chr(cp))))
    hangul = list(range(0x1100, 0x1113)) + list(range(0x1161, 0x1176)) + list(range(0x11A8, 0x11C3))
    plain = [ord(c) for c in "aeioAEIOnc"] + [0xAC00, 0xAC01, 0xD7A3]
    rand = []
    for _ in range(4000):
        n = rng.randint(1, 8)
        rand.append("".join(chr(rng.choice(rng.choice((pool, hangul, plain)))) for _ in range(n)))
    diff = 0
    for s, forms in zip(rand, run(vesk, rand)):
        for name, value in zip(("NFC", "NFD", "NFKC", "NFKD"), forms):
            if unicodedata.normalize(name, s) != value:
                diff += 1
                if diff <= 10:
                    print(f"{name} of {s!r}: {value!r}, Python {unicodedata.normalize(name, s)!r}")
    print(f"{len(rand)} random strings, {diff} differences from Python")
    return 1 if fails or diff or len(lines) < 17000 else 0


if __name__ == "__main__":
    sys.exit(main())
