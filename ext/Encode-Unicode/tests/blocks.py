#!/usr/bin/env python3
"""Encode::Unicode on text of every length from 0 to 100 characters (and
longer ones) with the characters where a conversion changes its way of
working at every position of a block: 0x7F/0x80, 0x7FF/0x800, 0xD7FF,
the surrogates (paired, lone, cut at the end), 0xE000, the
non-characters, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF, among runs of ASCII,
Latin-1 and euro signs.

  blocks.py VESK

Decoding is checked against a model of the codec's rules, with the
default check, with a dying check (leaving the source, or not), and
with a check that cuts the source down to its unconsumed rest. Encoding
is checked against the units the characters make, on character strings
(U+FFFF and surrogates written as U+FFFD) and on text flagged as
characters that is not well-formed UTF-8, where every byte that does not
begin a well-formed character is written as U+FFFD, and a character cut
at the end stays in the source.
"""
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "encode"))
from codec_cases import run_cases  # noqa: E402

DRIVER = r'''
use Encode ();
$SIG{__WARN__} = sub {};
my %obj;
while (my $line = <STDIN>) {
    chomp $line;
    my ($name, $mode, $hex) = split /;/, $line, 3;
    my $enc = $obj{$name} ||= Encode::find_encoding($name);
    my $out;
    if ($mode =~ /^d/) {
        my $in = pack "H*", $hex;
        my $check = $mode eq 'd' ? 0 : $mode eq 'dc' ? 1 : $mode eq 'dl' ? 9 : 4;
        my $s = eval { $enc->decode($in, $check) };
        $out = defined $s ? join(" ", map { sprintf "%X", ord } split //, $s) : "error";
        $out .= "|" . unpack("H*", $in) if $mode eq 'dr' || $mode eq 'dl';
    } else {
        my $chars;
        if ($mode =~ /^m/) {
            $chars = pack "H*", $hex;
            Encode::_utf8_on($chars);
        } else {
            $chars = join "", map { chr hex } split / /, $hex;
        }
        my $check = $mode eq 'ec' ? 1 : $mode eq 'mr' ? 4 : 0;
        my $b = eval { $enc->encode($chars, $check) };
        $out = defined $b ? unpack("H*", $b) : "error";
        if ($mode eq 'mr') {
            Encode::_utf8_off($chars);
            $out .= "|" . unpack("H*", $chars);
        }
    }
    print "$out\n";
}
'''

FORMS = [  # name, unit size, big-endian (None: from a byte order mark), UCS-2
    ("UTF-16LE", 2, False, False), ("UTF-16BE", 2, True, False), ("UTF-16", 2, None, False),
    ("UTF-32LE", 4, False, False), ("UTF-32BE", 4, True, False), ("UTF-32", 4, None, False),
    ("UCS-2BE", 2, True, True),
]
EDGES = [0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF,
         0xFDD0, 0xFDEF, 0xFDCF, 0xFDF0, 0xFFFE, 0x1FFFF, 0]
SURROGATES = [0xD800, 0xDBFF, 0xDC00, 0xDFFF]
PLAIN = [0x41, 0x20, 0xE9, 0xFC, 0x20AC, 0x4E2D, 0x3B1]


def is_nonchar(u):
    return u & 0xFFFE == 0xFFFE or 0xFDD0 <= u <= 0xFDEF


def decode_model(data, size, big, ucs2, check):
    """Characters and the count of bytes left over, or None for a die."""
    order = "big" if big else "little"
    out, i, n = [], 0, len(data)
    while i + size <= n:
        u = int.from_bytes(data[i:i + size], order)
        i += size
        if 0xD800 <= u <= 0xDFFF:
            if ucs2 or size == 4:
                if check:
                    return None
                if i + size <= n:
                    i += size
                u = 0xFFFD
            elif u >= 0xDC00:
                if check:
                    return None
                u = 0xFFFD
            elif i + size > n:
                i -= size
                break
            else:
                lo = int.from_bytes(data[i:i + size], order)
                i += size
                if not 0xDC00 <= lo <= 0xDFFF:
                    if check:
                        return None
                    u = 0xFFFD
                else:
                    u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)
        if is_nonchar(u):
            if check:
                return None
            u = 0xFFFD
        out.append(u)
    return out, data[i:]


def units(cps, size, big):
    order = "big" if big else "little"
    out = bytearray()
    for cp in cps:
        if size == 2 and cp > 0xFFFF:
            cp -= 0x10000
            out += (0xD800 + (cp >> 10)).to_bytes(2, order) + (0xDC00 + (cp & 0x3FF)).to_bytes(2, order)
        else:
            out += cp.to_bytes(size, order)
    return bytes(out)


def text(rng, length, specials):
    """length code points: runs of one plain kind with specials put in."""
    cps = []
    while len(cps) < length:
        kind = rng.choice(PLAIN + [None])
        run = rng.randint(1, 24)
        for _ in range(run):
            cps.append(kind if kind is not None else rng.choice(PLAIN))
    cps = cps[:length]
    for _ in range(rng.randint(0, 3) if length else 0):
        cps[rng.randrange(length)] = rng.choice(specials)
    return cps


def hexchars(cps):
    return " ".join("%X" % c for c in cps)


def main():
    vesk = sys.argv[1]
    rng = random.Random(1013)
    cases = []  # (name, mode, hex, expected)
    for name, size, big, ucs2 in FORMS:
        order_big = True if big is None else big
        bom = units([0xFEFF], size, True) if big is None else b""
        # Every length to 100, then longer text, where runs of 64 bytes
        # are taken at once, more sparsely.
        for length in list(range(0, 101)) + list(range(101, 400, 3)):
            for _ in range(3):
                # Decoding: units of every value in reach, lone surrogates too.
                cps = text(rng, length, EDGES + SURROGATES)
                le_mark = big is None and rng.random() < 0.5
                data_big = False if le_mark else order_big
                data = units(cps, size, data_big)
                if rng.random() < 0.25 and data:
                    data = data[:len(data) - rng.randint(1, size + 1)]
                data = (units([0xFEFF], size, data_big) if big is None else b"") + data
                want_big = data_big
                body = data[size:] if big is None else data
                # No check, a dying one, one that cuts the source to its
                # rest, and a dying one that leaves the source.
                for mode, check in (("d", 0), ("dc", 1), ("dr", 4), ("dl", 9)):
                    got = decode_model(body, size, want_big, ucs2, check)
                    if got is None:
                        want = "error" + ("|" + data.hex() if mode in ("dr", "dl") else "")
                    else:
                        want = hexchars(got[0])
                        if mode == "dr":
                            want += "|" + got[1].hex()
                        elif mode == "dl":
                            want += "|" + data.hex()
                    cases.append((name, mode, data.hex(), want))
                # Encoding characters.
                cps = text(rng, length, EDGES + SURROGATES)
                want = []
                for cp in cps:
                    # The UTF-8 reader refuses U+FFFF and surrogates.
                    if cp == 0xFFFF or 0xD800 <= cp <= 0xDFFF:
                        cp = 0xFFFD
                    if ucs2 and cp > 0xFFFF:
                        cp = 0xFFFD
                    want.append(cp)
                enc = bom + units(want, size, order_big)
                cases.append((name, "e", hexchars(cps), enc.hex()))
                fails = ucs2 and any(c > 0xFFFF for c in cps)
                cases.append((name, "ec", hexchars(cps), "error" if fails else enc.hex()))
                # Encoding text that is not all well-formed, and a cut end.
                good = [c for c in text(rng, length, EDGES) if not 0xD800 <= c <= 0xDFFF and not is_nonchar(c)]
                raw = bytearray()
                want = []
                for c in good:
                    if rng.random() < 0.05:
                        junk = rng.choice([b"\x80", b"\xbf", b"\xc0", b"\xc1"])
                        raw += junk
                        want.append(0xFFFD)
                    raw += chr(c).encode()
                    want.append(0xFFFD if ucs2 and c > 0xFFFF else c)
                cases.append((name, "m", raw.hex(), (bom + units(want, size, order_big)).hex()))
                if good:
                    last = chr(good[-1]).encode()
                    if len(last) > 1:
                        cut = raw[:len(raw) - rng.randint(1, len(last) - 1)]
                        rest = cut[len(raw) - len(last):]
                        body = bom + units(want[:-1], size, order_big)
                        if ucs2 and any(c > 0xFFFF for c in good[:-1]):
                            cases.append((name, "mr", cut.hex(), "error|" + cut.hex()))
                        else:
                            cases.append((name, "mr", cut.hex(), body.hex() + "|" + rest.hex()))
    return run_cases(vesk, DRIVER, cases)


if __name__ == "__main__":
    sys.exit(main())
