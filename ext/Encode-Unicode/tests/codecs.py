#!/usr/bin/env python3
"""Encode::Unicode against Python's codecs on valid data.

  codecs.py VESK

Random strings (ASCII, BMP, and characters beyond U+FFFF, no surrogates
or non-characters) are encoded by both, and the bytes Python makes are
decoded by vesk, for UTF-16 and UTF-32 in both byte orders and with a
byte order mark. One vesk process does everything, reading hex lines.
"""
import random
import subprocess
import sys

FORMS = {  # vesk name: Python codec (the BOM forms are big-endian here)
    "UTF-16BE": "utf-16-be", "UTF-16LE": "utf-16-le",
    "UTF-32BE": "utf-32-be", "UTF-32LE": "utf-32-le",
    "UTF-16": "utf-16-be", "UTF-32": "utf-32-be",
}
BOM = {"UTF-16": b"\xfe\xff", "UTF-32": b"\x00\x00\xfe\xff"}

DRIVER = r'''
use Encode;
while (my $line = <STDIN>) {
    chomp $line;
    my ($name, $chars, $bytes) = split /;/, $line;
    my $s = join "", map { chr hex } split / /, $chars;
    my $b = pack "H*", $bytes;
    my $e = unpack "H*", Encode::encode($name, $s);
    my $d = join " ", map { sprintf "%X", ord } split //, Encode::decode($name, $b);
    print "$e;$d\n";
}
'''


def random_text(rng):
    out = []
    for _ in range(rng.randint(0, 40)):
        kind = rng.random()
        if kind < 0.3:
            cp = rng.randint(0x20, 0x7E)
        elif kind < 0.7:
            cp = rng.choice([rng.randint(0x80, 0xD7FF), rng.randint(0xE000, 0xFDCF),
                             rng.randint(0xFDF0, 0xFFFD)])
        else:
            cp = rng.randint(0x10000, 0x10FFFF)
            if cp & 0xFFFE == 0xFFFE:
                cp -= 2
        out.append(chr(cp))
    return "".join(out)


def main():
    vesk = sys.argv[1]
    rng = random.Random(16)
    cases = []
    for _ in range(3000):
        s = random_text(rng)
        for name, codec in FORMS.items():
            cases.append((name, s, BOM.get(name, b"") + s.encode(codec)))
    text = "".join(f"{n};{' '.join('%X' % ord(c) for c in s)};{b.hex()}\n" for n, s, b in cases)
    out = subprocess.run([vesk, "-e", DRIVER], input=text.encode(), capture_output=True, check=True)
    lines = out.stdout.decode().splitlines()
    if len(lines) != len(cases):
        sys.exit(f"vesk answered {len(lines)} of {len(cases)}: {out.stderr.decode()[:500]}")
    bad = 0
    for (name, s, b), line in zip(cases, lines):
        enc, dec = line.split(";")
        if enc != b.hex() or dec != " ".join("%X" % ord(c) for c in s):
            bad += 1
            if bad <= 10:
                print(f"{name} {s!r}: vesk {enc} / {dec}, Python {b.hex()}")
    print(f"{len(cases)} cases, {bad} differences from Python")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
