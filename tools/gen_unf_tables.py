#!/usr/bin/env python3
"""Unicode::Normalize's tables.

  gen_unf_tables.py extract UCD_DIR OUT      filter the Unicode database
      (UnicodeData.txt, DerivedAge.txt) to the characters assigned by
      Unicode 5.2.0 and write the normalisation extract: one line
      "CODE;CLASS;DECOMPOSITION" for every such character with a
      combining class above 0 or a decomposition mapping.
  gen_unf_tables.py tables EXTRACT OUT.cpp   emit the C++ tables.

The extract is kept in the repository so the build never depends on the
installed database's version; Unicode's stability policy guarantees that
later databases give 5.2.0's values for the characters 5.2.0 assigned.
"""
import sys

LAST_AGE = (5, 2)


def assigned_by(ucd, last=LAST_AGE):
    """The code points assigned by Unicode version `last` or earlier."""
    ok = set()
    with open(f"{ucd}/DerivedAge.txt", encoding="utf-8") as f:
        for line in f:
            line = line.split("#")[0].strip()
            if not line:
                continue
            rng, age = (x.strip() for x in line.split(";"))
            if tuple(int(x) for x in age.split(".")) > last:
                continue
            lo, _, hi = rng.partition("..")
            ok.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return ok


def extract(ucd, out):
    ok = assigned_by(ucd)
    rows = []
    with open(f"{ucd}/UnicodeData.txt", encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if int(fields[0], 16) not in ok:
                continue
            ccc, dec = int(fields[3]), fields[5]
            if ccc or dec:
                rows.append(f"{fields[0]};{ccc};{dec}")
    with open(out, "w", encoding="ascii") as f:
        f.write("# Unicode 5.2.0 normalisation data: code;combining class;decomposition\n")
        f.write("# Filtered from Debian's unicode-data by DerivedAge (age <= 5.2) with\n")
        f.write("# tools/gen_unf_tables.py extract.\n")
        f.write("\n".join(rows) + "\n")


def read_extract(path):
    """Combining classes, and one-level canonical and compatibility
    mappings (the latter holds every mapping, canonical ones too)."""
    ccc, canon1, compat1 = {}, {}, {}
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            code, cls, dec = line.rstrip("\n").split(";")
            cp = int(code, 16)
            if int(cls):
                ccc[cp] = int(cls)
            if dec:
                parts = dec.split()
                tagged = parts[0].startswith("<")
                seq = [int(x, 16) for x in (parts[1:] if tagged else parts)]
                compat1[cp] = seq
                if not tagged:
                    canon1[cp] = seq
    return ccc, canon1, compat1


def full(cp, table, memo):
    """The mapping applied until nothing in the result maps further."""
    if cp not in table:
        return [cp]
    if cp not in memo:
        memo[cp] = [c for part in table[cp] for c in full(part, table, memo)]
    return memo[cp]


def utf8_c(seq):
    return "".join("\\x%02x" % b for b in "".join(map(chr, seq)).encode("utf-8"))


def three_level(name, cells, ctype, render, empty):
    """The plane/row/cell arrays of one table (cells: code point -> value),
    and the number of rows present. Absent planes and rows are null."""
    out = []
    rows = {}
    for cp in cells:
        rows.setdefault((cp >> 16, (cp >> 8) & 0xFF), []).append(cp)
    planes = sorted({p for p, _ in rows})
    for (p, r) in sorted(rows):
        vals = [empty] * 256
        for cp in rows[(p, r)]:
            vals[cp & 0xFF] = render(cells[cp])
        out.append(f"static const {ctype} {name}_{p:02x}_{r:02x}[256] = {{")
        for i in range(0, 256, 8):
            out.append("    " + ", ".join(vals[i:i + 8]) + ",")
        out.append("};")
    for p in planes:
        ptrs = [f"{name}_{p:02x}_{r:02x}" if (p, r) in rows else "nullptr" for r in range(256)]
        out.append(f"static const {ctype}* const {name}_{p:02x}[256] = {{")
        for i in range(0, 256, 4):
            out.append("    " + ", ".join(ptrs[i:i + 4]) + ",")
        out.append("};")
    top = [f"{name}_{p:02x}" if p in planes else "nullptr" for p in range(17)]
    out.append(f"const {ctype}* const* const {name}[17] = {{\n    " + ", ".join(top) + ",\n};")
    return out, len(rows)


def tables(path, out):
    ccc, canon1, compat1 = read_extract(path)
    memo_c, memo_k = {}, {}
    canon = {cp: full(cp, canon1, memo_c) for cp in canon1}
    compat = {cp: full(cp, compat1, memo_k) for cp in compat1}
    # Composition pairs: two-character canonical mappings whose first
    # character is a starter (exclusions included, singletons not).
    comp = {}
    for cp, seq in canon1.items():
        if len(seq) == 2 and ccc.get(seq[0], 0) == 0:
            comp.setdefault(seq[0], []).append((seq[1], cp))
    text = lambda s: f'"{utf8_c(s)}"'
    parts, stats = [], []
    body, n = three_level("UNF_combin", ccc, "U8", str, "0")
    parts += body
    stats.append(f"// classes above 0: {len(ccc)} in {n} rows")
    body, n = three_level("UNF_canon", canon, "UNF_text", text, "nullptr")
    parts += body
    stats.append(f"// canonical decompositions: {len(canon)} in {n} rows")
    body, n = three_level("UNF_compat", compat, "UNF_text", text, "nullptr")
    parts += body
    stats.append(f"// compatibility decompositions: {len(compat)} in {n} rows")
    for first, pairs in sorted(comp.items()):
        items = ", ".join(f"{{0x{s:x}, 0x{c:x}}}" for s, c in sorted(pairs))
        parts.append(f"static const UNF_complist UNF_complist_{first:06x}[] = {{{items}, {{0, 0}}}};")
    body, n = three_level("UNF_compos", {f: f for f in comp}, "UNF_list",
                          lambda f: f"UNF_complist_{f:06x}", "nullptr")
    parts += body
    stats.append(f"// composition lists: {len(comp)} holding "
                 f"{sum(map(len, comp.values()))} pairs, in {n} rows")
    head = ["// Generated by tools/gen_unf_tables.py from the Unicode 5.2.0 extract; do not edit."]
    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(head + stats + ['#include "unftables.h"', ""] + parts) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "extract":
        extract(sys.argv[2], sys.argv[3])
    else:
        tables(sys.argv[2], sys.argv[3])
