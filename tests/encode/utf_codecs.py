#!/usr/bin/env python3
"""Encode's UTF-8, UTF-16 and UTF-32 codecs against Python's codecs on
text built around the points where a conversion changes its way of
working: ASCII runs of every length beside characters at 0x7F/0x80,
0x7FF/0x800, the surrogate range's edges, U+FDD0-U+FDEF, U+FFFD-U+FFFF,
U+10000 and U+10FFFF, and for UTF-8 broken bytes among them (stray
continuations, cut, overlong and surrogate forms, bytes past U+10FFFF).

  utf_codecs.py VESK

Python is the reference for the characters; where Encode's rules differ
from Python's, the expectation is built here from Python's answer:
decoding UTF-8 replaces a malformed byte with U+FFFD one byte at a time
(a surrogate, U+FFFF or a code point past U+10FFFF written in full, as
one), and refuses U+FFFF, which Python accepts; UTF-16 and UTF-32
decoding replaces the non-characters U+FDD0-U+FDEF and U+xFFFE/U+xFFFF.
One vesk process converts everything, reading lines "NAME;MODE;HEX".
"""
import random
import sys

from codec_cases import run_cases

DRIVER = r'''
use Encode ();
$SIG{__WARN__} = sub {};
while (my $line = <STDIN>) {
    chomp $line;
    my ($name, $mode, $hex) = split /;/, $line, 3;
    my $in = pack "H*", $hex;
    my $out;
    if ($mode eq 'd' || $mode eq 'dc') {
        my $s = eval { Encode::decode($name, $in, $mode eq 'dc' ? Encode::FB_CROAK() : 0) };
        $out = defined $s ? join(" ", map { sprintf "%X", ord } split //, $s) : "error";
    } else {
        my $chars = join "", map { chr hex } split / /, $hex;
        my $b = eval { Encode::encode($name, $chars, $mode eq 'ec' ? Encode::FB_CROAK() : 0) };
        $out = defined $b ? unpack("H*", $b) : "error";
    }
    print "$out\n";
}
'''

EDGES = [0x7F, 0x80, 0xFF, 0x100, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFDCF, 0xFDF0,
         0xFFFD, 0x10000, 0x10FFFF, 0x20AC, 0x4E2D]
NONCHARS = [0xFDD0, 0xFDEF, 0xFFFE, 0xFFFF, 0x1FFFE, 0x10FFFF - 1]
BROKEN = [b"\x80", b"\xbf", b"\xc3", b"\xe2\x82", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80",
          b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xef\xbf\xbf", b"\xf4\x90\x80\x80",
          b"\xf0\x80\x80\x80", b"\xf0\x9f\x98", b"\xf8\x88\x80\x80\x80"]


def random_chars(rng, with_nonchars):
    out = []
    for _ in range(rng.randint(0, 12)):
        r = rng.random()
        if r < 0.35:
            out.append("".join(chr(rng.randint(0x20, 0x7E)) for _ in range(rng.randint(1, 20))))
        elif r < 0.6:
            out.append(chr(rng.choice(EDGES)))
        elif r < 0.7 and with_nonchars:
            out.append(chr(rng.choice(NONCHARS)))
        else:
            cp = rng.choice([rng.randint(0x80, 0x7FF), rng.randint(0x800, 0xD7FF),
                             rng.randint(0xE000, 0xFDCF), rng.randint(0x10000, 0x10FFFD)])
            out.append(chr(cp))
    return "".join(out)


def utf8_expected(data):
    """Encode's strict UTF-8 decoding of data, default check."""
    out = []
    i = 0
    while i < len(data):
        b = data[i]
        k = 1 if b < 0x80 else 2 if 0xC0 <= b < 0xE0 else 3 if 0xE0 <= b < 0xF0 else \
            4 if 0xF0 <= b < 0xF8 else 5 if 0xF8 <= b < 0xFC else 0
        piece = data[i:i + k] if k else b""
        if k and len(piece) == k:
            try:
                c = piece.decode("utf-8")
                if c != "\uffff":
                    out.append(ord(c))
                    i += k
                    continue
            except UnicodeDecodeError:
                pass
            # Well-formed by the lax rules (a surrogate, U+FFFF, past
            # U+10FFFF, shortest form): one replacement for all of it.
            cont = all(0x80 <= x < 0xC0 for x in piece[1:])
            value = b & (0x7F >> k)
            for x in piece[1:]:
                value = value << 6 | (x & 0x3F)
            shortest = value >= (0, 0, 0x80, 0x800, 0x10000, 0x200000)[k]
            if k > 1 and cont and shortest:
                out.append(0xFFFD)
                i += k
                continue
        out.append(0xFFFD)
        i += 1
    return out


def main():
    vesk = sys.argv[1]
    rng = random.Random(42)
    cases = []  # (name, mode, hex, expected)
    for _ in range(1500):
        s = random_chars(rng, False)
        # UTF-8: valid text both ways, then with broken bytes put in.
        data = s.encode("utf-8")
        cases.append(("UTF-8", "d", data.hex(), " ".join("%X" % ord(c) for c in s)))
        cases.append(("UTF-8", "dc", data.hex(), " ".join("%X" % ord(c) for c in s)))
        cases.append(("UTF-8", "e", " ".join("%X" % ord(c) for c in s), data.hex()))
        broken = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            at = rng.randint(0, len(broken))
            broken[at:at] = rng.choice(BROKEN)
        if rng.random() < 0.3 and broken:
            del broken[rng.randint(0, len(broken) - 1):]
        broken = bytes(broken)
        cases.append(("UTF-8", "d", broken.hex(), " ".join("%X" % c for c in utf8_expected(broken))))
        valid = b"\xef\xbf\xbf" not in broken
        try:
            py = broken.decode("utf-8")
        except UnicodeDecodeError:
            py = None
        cases.append(("UTF-8", "dc", broken.hex(),
                      "error" if py is None or not valid else " ".join("%X" % ord(c) for c in py)))
        # UTF-16 and UTF-32 in both orders, non-characters among the text.
        t = random_chars(rng, True)
        for name, codec in (("UTF-16LE", "utf-16-le"), ("UTF-16BE", "utf-16-be"),
                            ("UTF-32LE", "utf-32-le"), ("UTF-32BE", "utf-32-be")):
            raw = t.encode(codec, "surrogatepass")
            want = " ".join("FFFD" if (0xFDD0 <= ord(c) <= 0xFDEF or ord(c) & 0xFFFE == 0xFFFE)
                            else "%X" % ord(c) for c in t)
            cases.append((name, "d", raw.hex(), want))
            if rng.random() < 0.3 and raw:
                cut = raw[:len(raw) - 1]
                whole = cut[:len(cut) - len(cut) % (2 if "16" in name else 4)]
                text = whole.decode(codec, "surrogatepass")
                if text and 0xD800 <= ord(text[-1]) <= 0xDBFF:
                    text = text[:-1]
                want = " ".join("FFFD" if (0xFDD0 <= ord(c) <= 0xFDEF or ord(c) & 0xFFFE == 0xFFFE)
                                else "%X" % ord(c) for c in text)
                cases.append((name, "d", cut.hex(), want))
            cases.append((name, "e", " ".join("%X" % ord(c) for c in s), s.encode(codec).hex()))
    return run_cases(vesk, DRIVER, cases)


if __name__ == "__main__":
    sys.exit(main())
