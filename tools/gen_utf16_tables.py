#!/usr/bin/env python3
"""The shuffle tables of Encode::Unicode's vector kernels.

  gen_utf16_tables.py OUT.h

utf8_packs (256 entries), for decoding: four units made into 32-bit lanes
of their UTF-8 bytes (first byte lowest) are packed together. The index
has a bit for each unit of two bytes or more (bits 0-3) and for each of
three bytes (bits 4-7); an entry is the shuffle taking each lane's bytes
in order and the count of bytes it makes.

utf8_windows (4096 entries), for encoding: bit i - 1 of the index tells
whether byte i (1 to 12) of a window of UTF-8 starts a character (byte 0
always does). Up to eight characters of one to three bytes ending before
byte 12 are taken, stopping before a longer one; for each, a 16-bit lane
gets by the "tail" shuffle the last byte (low) and the one before it
(high), and by the "lead" shuffle the lead of a three-byte character
(high). An entry also has the count of characters, the bytes they use,
and a mask with a bit for each of those bytes and the one after them.
"""
import sys

NONE = 0x80  # a shuffle index taking a zero byte


def packs():
    out = []
    for idx in range(256):
        shuffle = []
        for lane in range(4):
            length = 1 + (idx >> lane & 1) + (idx >> (lane + 4) & 1)
            shuffle += [4 * lane + b for b in range(min(length, 3))]
        out.append((shuffle + [NONE] * (16 - len(shuffle)), len(shuffle)))
    return out


def windows():
    out = []
    for idx in range(4096):
        starts = [i for i in range(13) if i == 0 or idx >> (i - 1) & 1]
        whole = len(starts) - 1
        take = 0
        while take < whole and take < 8 and starts[take + 1] - starts[take] <= 3:
            take += 1
        tail = [NONE] * 16
        lead = [NONE] * 16
        for k in range(take):
            length = starts[k + 1] - starts[k]
            last = starts[k + 1] - 1
            tail[2 * k] = last
            if length >= 2:
                tail[2 * k + 1] = last - 1
            if length == 3:
                lead[2 * k + 1] = starts[k]
        consumed = starts[take]
        out.append((tail, lead, take, consumed, (2 << consumed) - 1))
    return out


def row(values):
    return ", ".join(f"0x{v:02X}" for v in values)


def main():
    out = sys.argv[1]
    lines = [
        "/* Made by tools/gen_utf16_tables.py: the shuffle tables of the",
        " * UTF-16/32 vector kernels. Do not edit. */",
        "#pragma once",
        "",
        "static const utf8_pack utf16_packs[256] = {",
    ]
    for shuffle, length in packs():
        lines.append(f"    {{{{{row(shuffle)}}}, {length}}},")
    lines += ["};", "", "static const utf8_window utf16_windows[4096] = {"]
    for tail, lead, chars, consumed, upto in windows():
        lines.append(f"    {{{{{row(tail)}}},")
        lines.append(f"     {{{row(lead)}}},")
        lines.append(f"     {chars}, {consumed}, 0x{upto:04X}}},")
    lines += ["};", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
