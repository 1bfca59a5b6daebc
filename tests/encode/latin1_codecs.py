#!/usr/bin/env python3
"""Encode's iso-8859-1 and ascii against Python's codecs on random text
long enough to take the vector paths: runs of ASCII of every length
beside bytes and characters at 0x7F/0x80, 0xBF/0xC0, 0xFF and U+0100,
characters neither table maps (U+20AC, U+4E2D, U+1F600), with the
default check (a replacement per unmappable unit) and with FB_CROAK.

  latin1_codecs.py VESK

Decoding replaces a byte ascii does not map with U+FFFD, as Python's
"replace" does; encoding writes "?" for a character the table lacks,
as Python's "replace" does. One vesk process converts everything,
reading lines "NAME;MODE;HEX".
"""
import random
import sys

from codec_cases import run_cases

DRIVER = r'''
use Encode ();
while (my $line = <STDIN>) {
    chomp $line;
    my ($name, $mode, $hex) = split /;/, $line, 3;
    my $out;
    if ($mode eq 'd' || $mode eq 'dc') {
        my $in = pack "H*", $hex;
        my $s = eval { $mode eq 'dc' ? Encode::decode($name, $in, Encode::FB_CROAK())
                                     : Encode::decode($name, $in) };
        $out = defined $s ? join(" ", map { sprintf "%X", ord } split //, $s) : "error";
    } else {
        my $chars = join "", map { chr hex } split / /, $hex;
        my $b = eval { $mode eq 'ec' ? Encode::encode($name, $chars, Encode::FB_CROAK())
                                     : Encode::encode($name, $chars) };
        $out = defined $b ? unpack("H*", $b) : "error";
    }
    print "$out\n";
}
'''

EDGES = [0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xC3, 0xFF, 0x100, 0x20AC, 0x4E2D, 0x1F600]


def random_text(rng, high):
    """Characters up to `high`, mostly ASCII runs with edges between."""
    out = []
    while len(out) < rng.randint(0, 220):
        r = rng.random()
        if r < 0.4:
            out.extend(chr(rng.randint(0x00, 0x7F)) for _ in range(rng.randint(1, 70)))
        elif r < 0.7:
            out.append(chr(rng.choice([e for e in EDGES if e <= high] or [0x7F])))
        else:
            out.append(chr(rng.randint(0x80, high)))
    return "".join(out)


def codes(s):
    return " ".join("%X" % ord(c) for c in s)


def main():
    vesk = sys.argv[1]
    rng = random.Random(1234)
    cases = []  # (name, mode, hex, expected)
    for _ in range(1500):
        for name, codec in (("iso-8859-1", "latin-1"), ("ascii", "ascii")):
            # Bytes: everything decodes through iso-8859-1; ascii replaces
            # or refuses its high bytes.
            raw = random_text(rng, 0xFF).encode("latin-1")
            cases.append((name, "d", raw.hex(), codes(raw.decode(codec, "replace"))))
            try:
                strict = codes(raw.decode(codec))
            except UnicodeDecodeError:
                strict = "error"
            cases.append((name, "dc", raw.hex(), strict))
            # Characters: what the table lacks becomes "?", or is refused.
            text = random_text(rng, 0x1F600 if rng.random() < 0.5 else 0xFF)
            cases.append((name, "e", codes(text), text.encode(codec, "replace").hex()))
            try:
                strict = text.encode(codec).hex()
            except UnicodeEncodeError:
                strict = "error"
            cases.append((name, "ec", codes(text), strict))
    return run_cases(vesk, DRIVER, cases)


if __name__ == "__main__":
    sys.exit(main())
