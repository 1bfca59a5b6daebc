#!/usr/bin/env python3
"""Generates the keyword recogniser and the token set from their data files.

keywords.tsv -> keywords.cpp: Vesk_keyword_lookup, a decision tree on the
length and then on each byte in turn (no table, no allocation), returning
the signed keyword number and the index of the feature the word needs; and
VK_keyword_info, indexed by keyword number: how the lexer hands the word to
the parser, with the op type or token of that form.
keywords.tsv -> keywords.h: the KEY_* numbers, the forms and that table.
tokens.tsv -> tokens.h: the TK_* numbers, their value kinds and names.
"""
import re
import sys

# Forms of the data file, in the order of the keyword_form enum.
FORMS = ["-", "lop_term", "lop_ref", "uni", "uni_dor", "nullary", "loopex",
         "strcmp_rel", "strcmp_eq", "stmt", "block"]
TOKEN_FORMS = ("stmt", "block")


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


def gen_keyword_header(rows, dst):
    out = ["/* Generated from tools/data/keywords.tsv by tools/gen_lexer_tables.py. */",
           "#pragma once", "",
           "/* Keyword numbers. The recogniser returns a word's number negated when",
           " * a user sub may override the built-in. */"]
    top = 0
    for num, word, *_ in rows:
        if not re.fullmatch(r"[A-Za-z_]\w*", word):
            raise SystemExit("keywords.tsv: %s is not an identifier" % word)
        out.append("#define KEY_%s %s" % (word, num))
        top = max(top, int(num))
    out += ["#define KEYWORD_COUNT %d" % top, "",
            "/* How the lexer hands a keyword to the parser (KF_NONE: the word has",
            " * handling of its own). */",
            "enum keyword_form : unsigned char {",
            "    " + ", ".join("KF_" + ("NONE" if f == "-" else f.upper()) for f in FORMS),
            "};",
            "/* The op type a form makes, or for KF_STMT and KF_BLOCK the token. */",
            "struct keyword_info {",
            "    enum keyword_form form;",
            "    unsigned short optype;",
            "    int token;",
            "};",
            'extern "C" const struct keyword_info VK_keyword_info[KEYWORD_COUNT + 1];', ""]
    with open(dst, "w") as f:
        f.write("\n".join(out))


def keyword_info_table(rows):
    by_num = {}
    for num, word, kind, feat, form, arg in rows:
        if form not in FORMS:
            raise SystemExit("keywords.tsv: %s: unknown form %s" % (word, form))
        if form == "-":
            entry = "{KF_NONE, 0, 0}"
        elif form in TOKEN_FORMS:
            entry = "{KF_%s, 0, %s}" % (form.upper(), arg)
        else:
            entry = "{KF_%s, OP_%s, 0}" % (form.upper(), arg.upper())
        by_num[int(num)] = "    %s, /* %s */" % (entry, word)
    out = ["/* How each keyword reaches the parser, by keyword number. */",
           "const struct keyword_info VK_keyword_info[KEYWORD_COUNT + 1] = {",
           "    {KF_NONE, 0, 0},"]
    for n in range(1, max(by_num) + 1):
        out.append(by_num.get(n, "    {KF_NONE, 0, 0},"))
    out += ["};", ""]
    return out


def gen_keywords(src, dst, header):
    rows = read_rows(src)
    for row in rows:
        if len(row) != 6:
            raise SystemExit("keywords.tsv: %s: six columns expected" % row[:2])
    gen_keyword_header(rows, header)
    features = []
    words = []
    for num, word, kind, feat, *_ in rows:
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
           '#include "vesk.h"', '#include "toke.h"', "",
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
    out += keyword_info_table(rows)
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
    if len(sys.argv) != 6:
        raise SystemExit("usage: gen_lexer_tables.py keywords.tsv keywords.cpp keywords.h"
                         " tokens.tsv tokens.h")
    gen_keywords(sys.argv[1], sys.argv[2], sys.argv[3])
    gen_tokens(sys.argv[4], sys.argv[5])
