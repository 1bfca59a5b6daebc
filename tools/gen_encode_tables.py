#!/usr/bin/env python3
"""Generates compiled encoding tables from normalised mapping files.

Usage: gen_encode_tables.py <manifest> <outdir> <library>

The manifest lists a library's encodings in registration order, one per
line ('#' starts a comment):
    <unit> <encoding name> <replacement> <map file>
<unit> names the generated source unit holding the table (several tables
may share one unit and then share its byte pool); <replacement> is the
replacement data in hexadecimal, optionally followed by "/<n>" when only
the first n bytes of it are written ("2020/1"); the map file is relative
to the manifest.

A map file holds one mapping per line ('#' starts a comment):
    0x<bytes> U+<code point>[+U+<code point>...] [<|>]
The bytes are the encoding's, the code points the characters they stand
for. No flag: both directions. "<": decoding only (several byte sequences
for one character, or bytes that decode to several characters). ">":
encoding only (a character that is written as bytes which decode to
another). A character sequence is never encoded.

Output, in <outdir>: <unit>.cpp for every unit, and <library>_tables.h
declaring every table and listing them in registration order. Each table
N has the records named after T = N with "-" as "_": T_encoding (the
table, exported), its replacement T_encoding_rep_character and name
T_encoding_enc_name, the decode pages T_utf8[_hh...] and the encode pages
utf8_T[_hh...], all pointing into the unit's pool `enctable`.

A page lists, for ascending byte values, runs of bytes that complete a
character with equally long outputs lying back to back in the pool (each
run one entry, in_left 1, next page the root), single lead bytes of longer
sequences (in_left = bytes still to come, next page their own sub-page),
and gaps for bytes without mapping; an entry up to 0xFF without mapping
ends a page whose last byte does not map.
"""
import os
import re
import sys


def parse_map(path):
    """Returns (decode pairs, encode pairs): lists of (bytes, text)."""
    dec, enc = [], []
    with open(path, encoding="ascii") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].split()
            if not line:
                continue
            where = f"{path}:{lineno}"
            if len(line) not in (2, 3) or not line[0].startswith("0x"):
                sys.exit(f"{where}: bad mapping line")
            code = bytes.fromhex(line[0][2:])
            text = "".join(chr(int(cp, 16)) for cp in re.findall(r"U\+([0-9A-Fa-f]+)", line[1]))
            flag = line[2] if len(line) == 3 else ""
            if flag not in ("", "<", ">"):
                sys.exit(f"{where}: bad flag {flag}")
            if flag != ">":
                dec.append((code, text))
            if flag != "<":
                if len(text) != 1:
                    sys.exit(f"{where}: a character sequence is decoded only")
                enc.append((code, text))
    return dec, enc


class Page:
    """One node of a tree: for each byte, None, bytes (a completed
    character's output) or a child Page."""

    def __init__(self, name):
        self.name = name
        self.slots = [None] * 256

    def depth(self):
        """Bytes from this page to a completed character, the same for
        every path below a lead byte (the walker reads one length per
        lead byte; only the root mixes lengths)."""
        depths = {1 if isinstance(s, bytes) else s.depth() + 1
                  for s in self.slots if s is not None}
        if len(depths) > 1:
            sys.exit(f"{self.name}: sequences of different lengths share a prefix")
        return depths.pop() if depths else 1


def build_tree(root_name, pairs, what):
    root = Page(root_name)
    for key, out in pairs:
        page = root
        for i, b in enumerate(key):
            last = i == len(key) - 1
            slot = page.slots[b]
            if last:
                if isinstance(slot, Page):
                    sys.exit(f"{what}: {key.hex()} is also a prefix")
                if slot is not None and slot != out:
                    sys.exit(f"{what}: {key.hex()} maps twice")
                page.slots[b] = out
            else:
                if isinstance(slot, bytes):
                    sys.exit(f"{what}: {key[:i + 1].hex()} is both a character and a prefix")
                if slot is None:
                    slot = page.slots[b] = Page(f"{page.name}_{b:02x}")
                page = slot
    for slot in root.slots:
        if isinstance(slot, Page):
            slot.depth()
    return root


class Pool:
    """The unit's output bytes: each run's output stored once, reusing
    an earlier stretch that holds it or overlapping the pool's tail."""

    def __init__(self):
        self.data = bytearray()
        self.seen = {}

    def place(self, seq):
        if seq in self.seen:
            return self.seen[seq]
        at = self.data.find(seq)
        if at < 0:
            overlap = 0
            for k in range(min(len(seq) - 1, len(self.data)), 0, -1):
                if self.data.endswith(seq[:k]):
                    overlap = k
                    break
            at = len(self.data) - overlap
            self.data += seq[overlap:]
        self.seen[seq] = at
        return at


def page_entries(page, root, pool):
    """The entries of a page: (out offset or None, next page name, first,
    last, out_length, in_left)."""
    entries = []
    b = 0
    last_mapped = -1
    while b < 256:
        slot = page.slots[b]
        if slot is None:
            b += 1
            continue
        if isinstance(slot, Page):
            entries.append((None, slot.name, b, b, 0, slot.depth() + 1))
            last_mapped = b
            b += 1
            continue
        first, n = b, len(slot)
        run = bytearray()
        while b < 256 and isinstance(page.slots[b], bytes) and len(page.slots[b]) == n:
            run += page.slots[b]
            b += 1
        entries.append((pool.place(bytes(run)), root.name, first, b - 1, n, 1))
        last_mapped = b - 1
    if last_mapped < 255:
        # Byte 0 of an empty page lies below the entry, so it does not map
        # either; every other gap is left to the entries' first bytes.
        first = last_mapped + 1 if last_mapped >= 0 else 1
        entries.append((None, page.name, first, 255, 0, 0))
    return entries


def walk(page):
    yield page
    for s in page.slots:
        if isinstance(s, Page):
            yield from walk(s)


def c_bytes(data):
    """A string literal of the bytes, split into lines."""
    lines = []
    for i in range(0, len(data), 24):
        lines.append('"' + "".join(f"\\x{c:02x}" for c in data[i:i + 24]) + '"')
    return "\n    ".join(lines) if lines else '""'


def ident(name):
    return name.replace("-", "_")


def read_manifest(path):
    rows = []
    with open(path) as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) != 4:
                sys.exit(f"{path}:{lineno}: want <unit> <name> <replacement> <map>")
            unit, name, rep, mapfile = line
            rep_hex, _, rep_len = rep.partition("/")
            rep_bytes = bytes.fromhex(rep_hex)
            rows.append({
                "unit": unit, "name": name, "rep": rep_bytes,
                "rep_len": int(rep_len) if rep_len else len(rep_bytes),
                "map": os.path.join(os.path.dirname(path), mapfile),
            })
    return rows


def generate_unit(unit, tables, manifest):
    pool = Pool()
    decls, defs, records = [], [], []
    for t in tables:
        T = ident(t["name"])
        dec, enc = parse_map(t["map"])
        droot = build_tree(f"{T}_utf8", [(k, v.encode("utf-8", "surrogatepass")) for k, v in dec],
                           t["name"] + " decode")
        eroot = build_tree(f"utf8_{T}", [(v.encode("utf-8", "surrogatepass"), k) for k, v in enc],
                           t["name"] + " encode")
        lengths = [len(k) for k, _ in dec] or [1]
        for root in (droot, eroot):
            for page in walk(root):
                ents = page_entries(page, root, pool)
                decls.append(f"extern const encoding_page {page.name}[];")
                rows = []
                for off, nxt, first, last, outlen, left in ents:
                    out = "nullptr" if off is None else f"enctable + {off}"
                    rows.append(f"    {{{out}, {nxt}, 0x{first:02x}, 0x{last:02x}, {outlen}, {left}}},")
                defs.append(f"const encoding_page {page.name}[] = {{\n" + "\n".join(rows) + "\n};")
        rep = "".join(f"\\x{c:02x}" for c in t["rep"])
        defs.append(f'const U8 {T}_encoding_rep_character[] = "{rep}";')
        defs.append(f'const char {T}_encoding_enc_name[] = "{t["name"]}";')
        records.append(
            f"extern \"C\" VK_EXPORT const encoding_table {T}_encoding = {{\n"
            f"    {T}_utf8, utf8_{T}, {T}_encoding_rep_character, {t['rep_len']},\n"
            f"    {min(lengths)}, {max(lengths)}, {{{T}_encoding_enc_name, nullptr}},\n}};")
    src = manifest[manifest.rfind("ext/"):]
    return (f"/* {unit}: compiled encoding tables, generated by tools/gen_encode_tables.py\n"
            f" * from {src}; edit the mapping files, never this. */\n"
            "#include \"encode.h\"\n\n"
            "namespace {\n\n"
            + "\n".join(decls) + "\n\n"
            f"const U8 enctable[{len(pool.data) + 1}] =\n    {c_bytes(pool.data)};\n\n"
            + "\n\n".join(defs) + "\n\n} // namespace\n\n"
            + "\n\n".join(records) + "\n")


def generate_header(library, rows):
    names = [ident(r["name"]) for r in rows]
    lines = [f"/* {library}_tables.h: the tables of the {library} library in registration",
             " * order, generated by tools/gen_encode_tables.py. */",
             "#pragma once", "#include \"encode.h\"", "", "extern \"C\" {"]
    lines += [f"extern const encoding_table {n}_encoding;" for n in names]
    lines += ["}", "", f"static const encoding_table* const {library}_tables[] = {{"]
    lines += [f"    &{n}_encoding," for n in names]
    lines += ["    nullptr,", "};", "",
              f"/* The mapping file of each table, relative to its library's directory. */",
              f"static const char* const {library}_table_maps[] = {{"]
    lines += [f'    "tables/{os.path.basename(r["map"])}",' for r in rows]
    lines += ["    nullptr,", "};", ""]
    return "\n".join(lines)


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w") as f:
        f.write(text)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: gen_encode_tables.py <manifest> <outdir> <library>")
    manifest, outdir, library = sys.argv[1:]
    rows = read_manifest(manifest)
    units = []
    for r in rows:
        if r["unit"] not in units:
            units.append(r["unit"])
    os.makedirs(outdir, exist_ok=True)
    for unit in units:
        text = generate_unit(unit, [r for r in rows if r["unit"] == unit], manifest)
        write_if_changed(os.path.join(outdir, unit + ".cpp"), text)
    write_if_changed(os.path.join(outdir, library + "_tables.h"), generate_header(library, rows))


if __name__ == "__main__":
    main()
