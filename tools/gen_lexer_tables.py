#!/usr/bin/env python3
"""Generates the keyword recogniser and the token set from their data files.

keywords.tsv -> keywords.cpp: S_keyword_lookup, a decision tree on the
length and then on each byte in turn (no table, no allocation), returning
the signed keyword number and the index of the feature the word needs.
tokens.tsv -> tokens.h: the TK_* numbers, their value kinds and names.
"""
import sys


def read_rows(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            rows.append(line.split("\t"))
    return rows


def c_char(ch):
    if ch == "'" or ch == "\\":
        return "'\\%s'" % ch
    return "'%s'" % ch


def emit_tree(out, words, pos, indent):
    """words: list of (word, value, feature); all share the first pos bytes."""
    pad = "    " * indent
    if len(words) == 1:
        w, val, feat = words[0]
        rest = w[pos:]
        cond = " && ".join("d[%d] == %s" % (pos + i, c_char(c)) for i, c in enumerate(rest))
        ret = "{ *feature = %d; return %d; }" % (feat, val)
        if cond:
            out.append("%sif (%s) %s" % (pad, cond, ret))
            out.append("%sreturn 0;" % pad)
        else:
            out.append("%s%s" % (pad, ret))
        return
    by = {}
    for w in words:
        by.setdefault(w[0][pos], []).append(w)
    out.append("%sswitch (d[%d]) {" % (pad, pos))
    for ch in sorted(by):
        out.append("%scase %s:" % (pad, c_char(ch)))
        emit_tree(out, by[ch], pos + 1, indent + 1)
    out.append("%sdefault:" % pad)
    out.append("%s    return 0;" % pad)
    out.append("%s}" % pad)


def gen_keywords(src, dst):
    rows = read_rows(src)
    features = []
    words = []
    for num, word, kind, feat in rows:
        val = -int(num) if kind == "overridable" else int(num)
        fi = 0
        if feat != "-":
            if feat not in features:
                features.append(feat)
            fi = features.index(feat) + 1
        words.append((word, val, fi))
    bylen = {}
    for w in words:
        bylen.setdefault(len(w[0]), []).append(w)
    out = ["/* Generated from tools/data/keywords.tsv by tools/gen_lexer_tables.py. */",
           '#include "vesk.h"', "",
           "/* Feature a keyword needs (index into keyword_features, 0: none). */",
           'extern "C" const char* const VK_keyword_features[];',
           "const char* const VK_keyword_features[] = {nullptr%s};" %
           "".join(', "%s"' % f for f in features), "",
           "/* The signed keyword number of the word, or 0. */",
           'extern "C" I32 Vesk_keyword_lookup(const char* d, I32 len, int* feature);',
           "I32 Vesk_keyword_lookup(const char* d, I32 len, int* feature) {",
           "    *feature = 0;",
           "    switch (len) {"]
    for n in sorted(bylen):
        out.append("    case %d:" % n)
        emit_tree(out, bylen[n], 0, 2)
    out += ["    default:", "        return 0;", "    }", "}", ""]
    with open(dst, "w") as f:
        f.write("\n".join(out))


def gen_tokens(src, dst):
    rows = read_rows(src)
    kinds = {"ival": 0, "opval": 1, "op": 2, "text": 3}
    out = ["/* Generated from tools/data/tokens.tsv by tools/gen_lexer_tables.py. */",
           "#pragma once", "",
           "/* External token numbers returned by the tokenizer. */",
           "enum vesk_token {"]
    for num, name, kind in rows:
        out.append("    %s = %s," % (name, num))
    out += ["};", "",
            "/* Value kind of a named token: 0 keyword integer, 1 operator integer,",
            " * 2 op tree, 3 text. */",
            "#define VESK_TOKEN_FIRST_NAMED 258",
            "#define VESK_TOKEN_LAST_NAMED 328",
            "static constexpr unsigned char VK_token_kind[] = {"]
    by = {int(r[0]): kinds[r[2]] for r in rows}
    out.append("    " + ", ".join(str(by.get(n, 1)) for n in range(258, 329)))
    out += ["};", "static constexpr const char* VK_token_name[] = {"]
    names = {int(r[0]): r[1] for r in rows}
    out.append("    " + ", ".join('"%s"' % names[n] for n in range(258, 329)))
    out += ["};", ""]
    with open(dst, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    gen_keywords(sys.argv[1], sys.argv[2])
    gen_tokens(sys.argv[3], sys.argv[4])
