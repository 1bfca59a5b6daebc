#!/usr/bin/env python3
"""gen_unicode.py: Unicode property and case tables for the swash loader.

Reads the Unicode Character Database files (UnicodeData.txt, DerivedAge.txt,
Scripts.txt, Blocks.txt, PropList.txt, DerivedCoreProperties.txt,
CaseFolding.txt, SpecialCasing.txt, PropertyAliases.txt,
PropertyValueAliases.txt, HangulSyllableType.txt and
auxiliary/GraphemeBreakProperty.txt) and writes unicode_tables.h and
unicode_tables.cpp: sorted range tables per property, mapping tables for
the four case maps, the multi-character (special) case maps, and a sorted
table of loosely matched names.

The interpreter implements Unicode 5.2: only code points whose Age is 5.2
or earlier are kept, and a case mapping is kept only when its source and
every character of its target are that old. Properties defined by what a
character is not (the complement sets) are complemented over the whole
code space, so unassigned code points fall into them as they should.

Usage: gen_unicode.py UCD_DIR OUT_DIR
"""
import os
import re
import sys

MAX_AGE = (5, 2)            # the Unicode version the interpreter implements
LAST_CP = 0x10FFFF


def ucd_lines(path):
    """Data lines of a UCD file: fields split on ';', comments dropped."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [x.strip() for x in line.split(";")]


def cp_range(text):
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    v = int(text, 16)
    return v, v


def loose(name):
    """Loose matching: case, blanks, hyphens and underscores are ignored."""
    return re.sub(r"[\s_\-]", "", name).lower()


def to_ranges(cps):
    out = []
    for c in sorted(cps):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return [tuple(r) for r in out]


def complement(cps):
    return set(range(0, LAST_CP + 1)) - cps


class Tables:
    def __init__(self, ucd):
        self.ucd = ucd
        self.props = {}        # canonical name -> set of code points
        self.aliases = {}      # loose alias -> canonical name
        self.assigned = set()
        self._read_age()

    def path(self, *parts):
        return os.path.join(self.ucd, *parts)

    def _read_age(self):
        for f in ucd_lines(self.path("DerivedAge.txt")):
            major, minor = (int(x) for x in f[1].split("."))
            if (major, minor) <= MAX_AGE:
                lo, hi = cp_range(f[0])
                self.assigned.update(range(lo, hi + 1))

    def add(self, canon, cps, *aliases):
        self.props[canon] = set(cps)
        for a in (canon,) + aliases:
            self.aliases.setdefault(loose(a), canon)

    def alias(self, canon, *aliases):
        for a in aliases:
            self.aliases.setdefault(loose(a), canon)

    def read_file_props(self, path, field=1):
        """Property name -> code points, from a file of 'range ; name' lines."""
        out = {}
        for f in ucd_lines(path):
            lo, hi = cp_range(f[0])
            out.setdefault(f[field], set()).update(
                c for c in range(lo, hi + 1) if c in self.assigned)
        return out


def value_aliases(ucd):
    """PropertyValueAliases: (property short name, value) -> all its names."""
    out = {}
    for f in ucd_lines(os.path.join(ucd, "PropertyValueAliases.txt")):
        if f[0] == "ccc":
            continue
        names = f[1:]
        for n in names:
            out[(f[0], loose(n))] = names
    return out


def property_aliases(ucd):
    out = {}
    for f in ucd_lines(os.path.join(ucd, "PropertyAliases.txt")):
        for n in f:
            out[loose(n)] = f
    return out


def build(ucd):
    t = Tables(ucd)
    assigned = t.assigned
    pva = value_aliases(ucd)
    pa = property_aliases(ucd)

    # General categories, from UnicodeData (with its First/Last ranges).
    gc = {}
    upper, lower, title = {}, {}, {}
    pending = None
    for f in ucd_lines(t.path("UnicodeData.txt")):
        cp = int(f[0], 16)
        name, cat = f[1], f[2]
        if name.endswith(", First>"):
            pending = cp
            continue
        cps = range(pending, cp + 1) if name.endswith(", Last>") else (cp,)
        pending = None
        for c in cps:
            if c in assigned:
                gc.setdefault(cat, set()).add(c)
        if cp in assigned:
            if f[12]:
                upper[cp] = int(f[12], 16)
            if f[13]:
                lower[cp] = int(f[13], 16)
            if f[14]:
                title[cp] = int(f[14], 16)
            elif f[12]:
                title[cp] = int(f[12], 16)
    all_gc = set().union(*gc.values())
    gc["Cn"] = complement(all_gc)
    for cat, cps in list(gc.items()):
        names = pva.get(("gc", loose(cat)), [cat])
        t.add("gc=" + cat, cps)
        for n in names:
            t.alias("gc=" + cat, n, "gc=" + n, "General_Category=" + n, "Category=" + n)
    for major in "LMNPSZC":
        cps = set().union(*(v for k, v in gc.items() if k[0] == major))
        names = pva.get(("gc", loose(major)), [major])
        t.add("gc=" + major, cps)
        for n in names:
            t.alias("gc=" + major, n, "gc=" + n, "General_Category=" + n, "Category=" + n)
    t.add("gc=LC", gc["Lu"] | gc["Ll"] | gc.get("Lt", set()), "L&", "LC", "gc=LC",
          "Cased_Letter", "gc=L&")

    # Scripts (Common and Inherited included), keyed by long and short names.
    for sc, cps in t.read_file_props(t.path("Scripts.txt")).items():
        t.add("sc=" + sc, cps)
        for n in pva.get(("sc", loose(sc)), [sc]):
            t.alias("sc=" + sc, n, "sc=" + n, "Script=" + n)

    # Blocks: whole ranges, for every block holding a character of the version.
    for f in ucd_lines(t.path("Blocks.txt")):
        lo, hi = cp_range(f[0])
        if not any(c in assigned for c in range(lo, hi + 1)):
            continue
        canon = "blk=" + f[1]
        t.add(canon, range(lo, hi + 1))
        for n in pva.get(("blk", loose(f[1])), [f[1]]) + [f[1]]:
            t.alias(canon, "In" + n, "blk=" + n, "Block=" + n)

    # Binary properties.
    binary = {}
    for fname in ("PropList.txt", "DerivedCoreProperties.txt"):
        for name, cps in t.read_file_props(t.path(fname)).items():
            binary[name] = cps
            t.add(name, cps, *pa.get(loose(name), []))

    # Grapheme cluster and Hangul syllable types.
    gcb = t.read_file_props(t.path("auxiliary", "GraphemeBreakProperty.txt"))
    # Unicode 5.2 has no separate ZWJ class (it is Extend), and its Prepend
    # is the Logical_Order_Exception set: the Thai, Lao, New Tai Lue and
    # Tai Viet vowels written before their consonant. The format
    # characters later moved to Prepend were Control then.
    gcb.setdefault("Extend", set()).update(gcb.pop("ZWJ", set()))
    gcb.setdefault("Control", set()).update(gcb.pop("Prepend", set()))
    gcb["Prepend"] = binary["Logical_Order_Exception"]
    for name, cps in gcb.items():
        t.add("GCB=" + name, cps)
        for n in pva.get(("GCB", loose(name)), [name]):
            t.alias("GCB=" + name, "GCB=" + n, "Grapheme_Cluster_Break=" + n)
    for name in ("Prepend", "L", "LV", "LVT", "T", "V"):
        if "GCB=" + name not in t.props:
            t.add("GCB=" + name, set())
    hst = t.read_file_props(t.path("HangulSyllableType.txt"))
    for name, cps in hst.items():
        t.add("HST=" + name, cps)
        for n in pva.get(("hst", loose(name)), [name]):
            t.alias("HST=" + name, "HST=" + n, "Hangul_Syllable_Type=" + n)
    hangul = set().union(*hst.values())
    t.add("HST=Not_Applicable", complement(hangul), "HST=NA",
          "Hangul_Syllable_Type=Not_Applicable")

    # Internal pieces of the extended grapheme cluster.
    g = lambda n: gcb.get(n, set())
    t.add("_X_Extend", g("Extend") | g("SpacingMark"))
    t.add("_X_Begin", complement(g("Control") | g("CR") | g("LF") | g("Extend") |
                                 g("SpacingMark")))
    t.add("_X_LV_LVT_V", g("LV") | g("LVT") | g("V"))

    # The classes the interpreter's own tests use.
    alpha = binary["Alphabetic"]
    white = binary["White_Space"]
    t.add("Alpha", alpha, "Alphabetic")
    t.add("Alnum", alpha | gc["Nd"])
    t.add("Word", alpha | gc["Nd"] | gc["Pc"] |
          set().union(*(v for k, v in gc.items() if k[0] == "M")), "w")
    t.add("Digit", gc["Nd"], "d")
    t.add("Space", white, "White_Space", "WSpace", "s")
    t.add("SpaceVesk", white - {0x0B})
    t.add("VeskSpace", {0x09, 0x0A, 0x0C, 0x0D, 0x20})
    t.add("VeskWord", set(range(0x30, 0x3A)) | set(range(0x41, 0x5B)) |
          set(range(0x61, 0x7B)) | {0x5F})
    t.add("Title", gc["Lt"], "Titlecase")

    # The POSIX classes, ASCII only.
    rng = lambda a, b: set(range(ord(a), ord(b) + 1))
    posix = {
        "Alnum": rng("0", "9") | rng("A", "Z") | rng("a", "z"),
        "Alpha": rng("A", "Z") | rng("a", "z"),
        "Blank": {0x09, 0x20},
        "Cntrl": set(range(0, 0x20)) | {0x7F},
        "Digit": rng("0", "9"),
        "Graph": set(range(0x21, 0x7F)),
        "Lower": rng("a", "z"),
        "Print": set(range(0x20, 0x7F)),
        "Punct": rng("!", "/") | rng(":", "@") | rng("[", "`") | rng("{", "~"),
        "Space": {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20},
        "Upper": rng("A", "Z"),
        "Word": rng("0", "9") | rng("A", "Z") | rng("a", "z") | {0x5F},
        "XDigit": rng("0", "9") | rng("A", "F") | rng("a", "f"),
    }
    for name, cps in posix.items():
        t.add("Posix" + name, cps)
    t.add("XDigit", binary["Hex_Digit"], "Hex_Digit", "Hex")
    t.add("Ascii", range(0, 0x80), "ASCII")
    t.add("Cntrl", gc["Cc"], "Control")
    t.add("Upper", binary["Uppercase"])
    t.add("Lower", binary["Lowercase"])
    t.add("Punct", set().union(*(v for k, v in gc.items() if k[0] == "P")))
    t.add("Blank", gc["Zs"] | {0x09})
    graph = complement(white | gc["Cc"] | gc.get("Cs", set()) | gc["Cn"])
    t.add("Graph", graph)
    t.add("Print", (graph | gc["Zs"] | {0x09}) - gc["Cc"])
    t.add("Any", range(0, LAST_CP + 1), "All")
    t.add("Assigned", all_gc)
    t.add("IdStart", binary["ID_Start"], "ID_Start", "IDS")
    t.add("IdContinue", binary["ID_Continue"], "ID_Continue", "IDC")

    # Case maps: simple maps per code point, and the multi-character forms.
    def keep(src, dst):
        return src in assigned and all(c in assigned for c in dst)

    fold = {}
    spec_fold = {}
    for f in ucd_lines(t.path("CaseFolding.txt")):
        cp, status = int(f[0], 16), f[1]
        dst = [int(x, 16) for x in f[2].split()]
        if not keep(cp, dst):
            continue
        if status in ("C", "S"):
            fold[cp] = dst[0]
        elif status == "F":
            spec_fold[cp] = dst
    spec = {"Upper": {}, "Title": {}, "Lower": {}}
    for f in ucd_lines(t.path("SpecialCasing.txt")):
        if len(f) > 4 and f[4]:
            continue            # conditional (language or context) mappings
        cp = int(f[0], 16)
        for field, kind in ((1, "Lower"), (2, "Title"), (3, "Upper")):
            dst = [int(x, 16) for x in f[field].split()]
            if keep(cp, dst) and dst != [cp]:
                spec[kind][cp] = dst
    spec["Fold"] = spec_fold

    maps = {}
    for kind, table in (("Upper", upper), ("Title", title), ("Lower", lower), ("Fold", fold)):
        maps[kind] = {k: v for k, v in table.items() if keep(k, [v]) and k != v}

    return t, maps, spec


def map_ranges(m):
    """Runs where consecutive code points map to consecutive values."""
    out = []
    for c in sorted(m):
        v = m[c]
        if out and out[-1][1] + 1 == c and out[-1][2] + (c - out[-1][0]) == v:
            out[-1][1] = c
        else:
            out.append([c, c, v])
    return out


def emit(t, maps, spec, outdir):
    names = sorted(t.props)
    index = {n: i for i, n in enumerate(names)}
    h = os.path.join(outdir, "unicode_tables.h")
    c = os.path.join(outdir, "unicode_tables.cpp")
    with open(h + ".tmp", "w") as f:
        f.write("""/* unicode_tables.h: generated by tools/gen_unicode.py; do not edit. */
#pragma once
#include "vesk.h"

/* An inclusive range of code points. */
struct vk_uni_range { U32 lo, hi; };
/* lo..hi map to value, value + 1, ... */
struct vk_uni_map_range { U32 lo, hi, value; };
/* Properties and their aliases hold no pointers: names are offsets into
 * VK_uni_strings and ranges a slice of VK_uni_prop_ranges, so the tables
 * need no relocation when the program is loaded and stay shared, untouched
 * pages until a property is first looked up. */
struct vk_uni_prop { U32 name; U32 first; U32 count; };
struct vk_uni_alias { U32 loose; U32 prop; };
struct vk_uni_map { const char* name; const vk_uni_map_range* ranges; U32 count; };
/* A multi-character case map: up to three code points, unused ones 0. */
struct vk_uni_special { U32 cp; U8 n; U32 to[3]; };
struct vk_uni_special_table { const char* name; const vk_uni_special* entries; U32 count; };

extern "C" {
extern const char VK_uni_strings[];
extern const vk_uni_range VK_uni_prop_ranges[];
extern const vk_uni_prop VK_uni_props[];
extern const U32 VK_uni_nprops;
extern const vk_uni_alias VK_uni_aliases[];   /* sorted by loose name */
extern const U32 VK_uni_naliases;
extern const vk_uni_map VK_uni_maps[];        /* ToUpper ToTitle ToLower ToFold */
extern const U32 VK_uni_nmaps;
extern const vk_uni_special_table VK_uni_specials[];  /* ToSpecUpper ... ToSpecFold */
extern const U32 VK_uni_nspecials;
}
""")
    with open(c + ".tmp", "w") as f:
        f.write('/* unicode_tables.cpp: generated by tools/gen_unicode.py; do not edit. */\n')
        f.write('#include "unicode_tables.h"\n\n')
        aliases = sorted(t.aliases.items())
        pool = {}
        pool_text = []
        pool_len = [0]
        def intern(text):
            if text not in pool:
                pool[text] = pool_len[0]
                pool_text.append(text)
                pool_len[0] += len(text.encode('utf-8')) + 1
            return pool[text]
        prop_name = [intern(n) for n in names]
        alias_name = [intern(a) for a, _ in aliases]
        def c_text(x):
            return x.replace("\\", "\\\\").replace('"', '\\"')
        f.write("extern \"C\" const char VK_uni_strings[] =\n")
        for x in pool_text:
            f.write('  "%s\\0"\n' % c_text(x))
        f.write("  ;\n\n")
        f.write("extern \"C\" const vk_uni_range VK_uni_prop_ranges[] = {\n")
        first = []
        at = 0
        for n in names:
            rs = to_ranges(t.props[n])
            first.append(at)
            at += len(rs)
            if rs:
                f.write("  " + ",".join("{0x%X,0x%X}" % r for r in rs) + ",\n")
        f.write("  {0,0}\n};\n")
        f.write("extern \"C\" const vk_uni_prop VK_uni_props[] = {\n")
        for i, n in enumerate(names):
            f.write('  {%d, %d, %d},\n' % (prop_name[i], first[i], len(to_ranges(t.props[n]))))
        f.write("};\nextern \"C\" const U32 VK_uni_nprops = %d;\n\n" % len(names))
        f.write("extern \"C\" const vk_uni_alias VK_uni_aliases[] = {\n")
        for k, (a, canon) in enumerate(aliases):
            f.write('  {%d, %d},\n' % (alias_name[k], index[canon]))
        f.write("};\nextern \"C\" const U32 VK_uni_naliases = %d;\n\n" % len(aliases))
        kinds = ("Upper", "Title", "Lower", "Fold")
        for k in kinds:
            rs = map_ranges(maps[k])
            f.write("static const vk_uni_map_range S_to%s[] = {" % k)
            f.write(",".join("{0x%X,0x%X,0x%X}" % tuple(r) for r in rs))
            f.write("};\n")
        f.write("extern \"C\" const vk_uni_map VK_uni_maps[] = {\n")
        for k in kinds:
            f.write('  {"To%s", S_to%s, %d},\n' % (k, k, len(map_ranges(maps[k]))))
        f.write("};\nextern \"C\" const U32 VK_uni_nmaps = 4;\n\n")
        for k in kinds:
            ents = sorted(spec[k].items())
            f.write("static const vk_uni_special S_spec%s[] = {" % k)
            f.write(",".join("{0x%X,%d,{%s}}" % (cp, len(d), ",".join("0x%X" % x for x in d + [0] * (3 - len(d))))
                             for cp, d in ents))
            f.write("};\n")
        f.write("extern \"C\" const vk_uni_special_table VK_uni_specials[] = {\n")
        for k in kinds:
            f.write('  {"utf8::ToSpec%s", S_spec%s, %d},\n' % (k, k, len(spec[k])))
        f.write("};\nextern \"C\" const U32 VK_uni_nspecials = 4;\n")
    os.replace(h + ".tmp", h)
    os.replace(c + ".tmp", c)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_unicode.py UCD_DIR OUT_DIR")
    t, maps, spec = build(sys.argv[1])
    assert all(len(d) <= 3 for s in spec.values() for d in s.values())
    emit(t, maps, spec, sys.argv[2])


if __name__ == "__main__":
    main()
