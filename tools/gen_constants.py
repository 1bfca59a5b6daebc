#!/usr/bin/env python3
"""Generates an extension's constant tables from a list of macro names.

The values are never written here: the generated C++ names each macro and
the compiler takes its value from this system's headers. A name the headers
do not define is still known (so scripts parse the same everywhere) but has
no value: it goes to the "missing" rows, or answers "not defined".

Input: one directive per line, '#' starts a comment.
    id      <C identifier prefix for the generated tables>
    include <header>                 a header the values come from
    cinclude <header>                one without C++ guards (included as C)
    style   proxy | lookup           the boot-time proxy tables, or a lookup
                                     function name -> value
    iv  NAME[=fallback] ...          integer macros
    nv  NAME ...                     floating macros       (proxy only)
    uv  NAME ...                     unsigned macros       (proxy only)
    pv  NAME ...                     string macros
    yes NAME ...                     names whose value is true (proxy only)
    none NAME ...                    names known but never defined here
A fallback (NAME=0) is the value used where the headers lack the macro.

Output for `proxy`: the arrays <id>_iv, _nv, _uv, _pv, _yes, _missing and the
record <id>_tables (struct proxy_tables of extsupport.h), rows in input order.
Output for `lookup`: `static int <id>_lookup(const char* name, STRLEN len,
IV* iv, const char** pv)` returning 1 (unknown), 2 (not defined here), 3
(integer) or 6 (string), as a decision tree: a switch on the length, then,
for lengths with several names, a switch on the byte at the one position
that tells all of that length's names apart.
"""
import sys


def parse(path):
    spec = {"id": None, "style": "proxy", "includes": [], "cincludes": [], "names": []}
    with open(path) as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            word, *rest = line.split()
            if word == "id":
                spec["id"] = rest[0]
            elif word == "style":
                spec["style"] = rest[0]
            elif word == "include":
                spec["includes"].extend(rest)
            elif word == "cinclude":
                spec["cincludes"].extend(rest)
            elif word in ("iv", "nv", "uv", "pv", "yes", "none"):
                for item in rest:
                    name, _, fallback = item.partition("=")
                    spec["names"].append((word, name, fallback or None))
            else:
                sys.exit(f"{path}: unknown directive {word!r}")
    if not spec["id"]:
        sys.exit(f"{path}: no id")
    seen = set()
    for _, name, _ in spec["names"]:
        if name in seen:
            sys.exit(f"{path}: {name} listed twice")
        seen.add(name)
    return spec


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def defined_test(name, fallback):
    """The preprocessor condition under which the name has a value."""
    return "1" if fallback is not None else f"defined({name})"


def value_expr(name, fallback):
    if fallback is None:
        return name
    return f"{name}_OR_FALLBACK"


def fallback_defs(names):
    out = []
    for _, name, fb in names:
        if fb is not None:
            out += [f"#ifdef {name}", f"#define {name}_OR_FALLBACK {name}", "#else",
                    f"#define {name}_OR_FALLBACK ({fb})", "#endif"]
    return out


def gen_proxy(spec):
    ident = spec["id"]
    out = []
    out += fallback_defs(spec["names"])
    types = {"iv": ("proxy_constant_iv", "IV"), "nv": ("proxy_constant_nv", "NV"),
             "uv": ("proxy_constant_uv", "UV"), "pv": ("proxy_constant_pv", "const char*")}
    for kind, (struct, _) in types.items():
        out.append(f"static const struct {struct} {ident}_{kind}[] = {{")
        for k, name, fb in spec["names"]:
            if k != kind:
                continue
            out.append(f"#if {defined_test(name, fb)}")
            out.append(f"    {{{cstr(name)}, {len(name)}, {value_expr(name, fb)}}},")
            out.append("#endif")
        out.append("    {nullptr, 0, 0},")
        out.append("};")
    out.append(f"static const struct missing_constant {ident}_yes[] = {{")
    for k, name, _ in spec["names"]:
        if k == "yes":
            out.append(f"    {{{cstr(name)}, {len(name)}}},")
    out.append("    {nullptr, 0},")
    out.append("};")
    out.append(f"static const struct missing_constant {ident}_missing[] = {{")
    for k, name, fb in spec["names"]:
        if k == "yes":
            continue
        if k == "none":
            out.append(f"    {{{cstr(name)}, {len(name)}}},")
            continue
        out.append(f"#if !({defined_test(name, fb)})")
        out.append(f"    {{{cstr(name)}, {len(name)}}},")
        out.append("#endif")
    out.append("    {nullptr, 0},")
    out.append("};")
    out.append(f"static const struct proxy_tables {ident}_tables = {{")
    out.append(f"    {ident}_iv, {ident}_nv, {ident}_uv, {ident}_pv, {ident}_yes, {ident}_missing,")
    out.append("};")
    return out


def branch_position(names):
    """The first position at which every name has a different byte, or None."""
    length = len(names[0])
    for pos in range(length):
        if len({n[pos] for n in names}) == len(names):
            return pos
    return None


def leaf(kind, name, fb, indent):
    pad = " " * indent
    if kind == "none":
        return [f"{pad}return 2;"]
    if kind == "pv":
        return [f"#if {defined_test(name, fb)}", f"{pad}*pv = {value_expr(name, fb)};",
                f"{pad}return 6;", "#else", f"{pad}return 2;", "#endif"]
    return [f"#if {defined_test(name, fb)}", f"{pad}*iv = (IV)({value_expr(name, fb)});",
            f"{pad}return 3;", "#else", f"{pad}return 2;", "#endif"]


def gen_lookup(spec):
    ident = spec["id"]
    out = fallback_defs(spec["names"])
    by_len = {}
    for kind, name, fb in spec["names"]:
        if kind not in ("iv", "pv", "none"):
            sys.exit(f"lookup tables take iv, pv and none names, not {kind}")
        by_len.setdefault(len(name), []).append((kind, name, fb))
    out.append(f"static int {ident}_lookup(const char* name, STRLEN len, IV* iv, const char** pv) {{")
    out.append("    (void)iv; (void)pv;")
    out.append("    switch (len) {")
    for length in sorted(by_len):
        group = by_len[length]
        out.append(f"    case {length}:")
        if len(group) == 1:
            kind, name, fb = group[0]
            out.append(f"        if (memcmp(name, {cstr(name)}, {length}) != 0)")
            out.append("            return 1;")
            out += leaf(kind, name, fb, 8)
            continue
        pos = branch_position([n for _, n, _ in group])
        if pos is None:
            # No single byte tells them apart: compare each in turn.
            for kind, name, fb in group:
                out.append(f"        if (memcmp(name, {cstr(name)}, {length}) == 0) {{")
                out += leaf(kind, name, fb, 12)
                out.append("        }")
            out.append("        return 1;")
            continue
        out.append(f"        switch (name[{pos}]) {{")
        for kind, name, fb in sorted(group, key=lambda g: g[1][pos]):
            ch = name[pos]
            out.append(f"        case '{ch}':" if ch not in "'\\" else f"        case '\\{ch}':")
            # At the last position only the bytes before it are left to compare.
            cmp_len = pos if pos == length - 1 else length
            if cmp_len:
                out.append(f"            if (memcmp(name, {cstr(name)}, {cmp_len}) != 0)")
                out.append("                return 1;")
            out += leaf(kind, name, fb, 12)
        out.append("        default:")
        out.append("            return 1;")
        out.append("        }")
    out.append("    default:")
    out.append("        return 1;")
    out.append("    }")
    out.append("}")
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_constants.py <names file> <output header>")
    spec = parse(sys.argv[1])
    out = ["/* Generated by tools/gen_constants.py from " + sys.argv[1].rsplit("/", 1)[-1]
           + ": do not edit. */", "#pragma once", "#include <cstring>"]
    out += [f"#include <{h}>" for h in spec["includes"]]
    if spec["cincludes"]:
        out += ['extern "C" {'] + [f"#include <{h}>" for h in spec["cincludes"]] + ["}"]
    out.append('#include "extsupport.h"')
    out += gen_proxy(spec) if spec["style"] == "proxy" else gen_lookup(spec)
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
