#!/usr/bin/env python3
"""Every table made from Python's codecs, through vesk's Encode, against
those codecs live: each byte sequence of the mapping file decodes, and
each character encodes, as Python does it.

  python_codecs.py VESK EXT_DIR

The mapping files name their codec ("source: Python ... codec "NAME"").
A table whose codec this Python lacks, or where it now disagrees with the
recorded mapping, is reported (the mapping file is what was built).
One vesk process converts everything, reading lines "NAME;d|e;HEX".
"""
import codecs
import glob
import os
import re
import sys

from codec_cases import run_cases

DRIVER = r'''
use Encode ();
while (my $line = <STDIN>) {
    chomp $line;
    my ($name, $dir, $hex) = split /;/, $line;
    my $out;
    if ($dir eq 'd') {
        my $s = Encode::decode($name, pack("H*", $hex), Encode::FB_CROAK());
        $out = join " ", map { sprintf "%X", ord } split //, $s;
    } else {
        my $s = join "", map { chr hex } split / /, $hex;
        $out = unpack "H*", Encode::encode($name, $s, Encode::FB_CROAK());
    }
    print "$out\n";
}
'''


def tables(ext):
    for path in sorted(glob.glob(os.path.join(ext, "Encode-*", "tables", "*.map"))):
        with open(path, encoding="ascii") as f:
            name = f.readline()[2:].strip()
            m = re.search(r'Python [\d.]+ codecs, codec "([^"]+)"', f.readline())
            if not m:
                continue
            rows = []
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                parts = line.split()
                seq = bytes.fromhex(parts[0][2:])
                chars = "".join(chr(int(x, 16)) for x in re.findall(r"U\+([0-9A-F]+)", parts[1]))
                rows.append((seq, chars, parts[2] if len(parts) > 2 else ""))
            yield name, m.group(1), rows


def python_answer(codec, d, seq, chars):
    """What Python's codec gives for the case, as the driver prints it."""
    try:
        if d == "d":
            return " ".join("%X" % ord(c) for c in seq.decode(codec))
        return chars.encode(codec).hex()
    except UnicodeError:
        return "(Python refuses)"


def main():
    vesk, ext = sys.argv[1], sys.argv[2]
    cases, names = [], set()
    for name, codec, rows in tables(ext):
        try:
            codecs.lookup(codec)
        except LookupError:
            print(f"{name}: this Python has no codec {codec}")
            continue
        names.add(name)
        for seq, chars, flag in rows:
            for d in "de":
                if flag == (">" if d == "d" else "<"):
                    continue
                payload = seq.hex() if d == "d" else " ".join("%X" % ord(c) for c in chars)
                cases.append((name, d, payload, python_answer(codec, d, seq, chars)))
    print(f"{len(names)} tables against Python's codecs")
    return run_cases(vesk, DRIVER, cases)


if __name__ == "__main__":
    sys.exit(main())
