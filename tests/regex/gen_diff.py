#!/usr/bin/env python3
"""Expectations for the differential regex test: random patterns over a
small ASCII alphabet, matched by Python's re (bytes, search) against random
subjects. One case per line:

    FLAGS<TAB>PATTERN-HEX<TAB>SUBJECT-HEX<TAB>RESULT

RESULT is "-" for no match, else "s,e" spans of groups 0..n joined by ";"
(-1,-1 for unset groups). Patterns are written in the engine's syntax; the
few constructs whose spelling differs are translated for Python here.

Usage: gen_diff.py SEED COUNT
       gen_diff.py repeats      the fixed tables below: each pattern against
       gen_diff.py alternations every subject of its table
"""
import random
import re
import sys

class Gen:
    """Random patterns in the engine's syntax. The alphabet, the tables and
    the probe subjects are class attributes, so that a generator for other
    text can reuse the grammar."""
    LIT = "abc"
    CLASSES = ["[ab]", "[^a]", "[a-c]", "[^\\n]", "[c1]", "[a_]"]
    ESCAPES = ["\\d", "\\w", "\\s", "\\W", "\\S", "\\D"]
    LOOKBEHIND = ["a", "b", "ab", "[ab]", "\\d", "c."]
    # Subjects on which a group to be repeated must not match empty.
    PROBES = (b"", b"a", b" ", b"a b", b"ab", b"1_", b"\n")
    TOP_ATOMS, DEEP_ATOMS, DEEP = 20, 11, 3

    def __init__(self, rnd):
        self.r = rnd
        self.groups = 0

    def lit(self):
        return self.r.choice(self.LIT)

    def compile(self, p):
        return re.compile(to_python(p).encode())

    def atom(self, depth):
        r = self.r
        k = r.randrange(self.TOP_ATOMS if depth < self.DEEP else self.DEEP_ATOMS)
        if k < 4:
            return self.lit(), True
        if k == 4:
            return ".", True
        if k == 5:
            return r.choice(self.CLASSES), True
        if k == 6:
            return r.choice(self.ESCAPES), True
        if k == 7:
            return r.choice(["^", "$", "\\b", "\\B", "\\A", "\\z"]), False
        if k == 8:
            return self.lit() + self.lit(), True
        if k in (9, 10):
            return self.lit(), True
        if k in (11, 12, 13):
            self.groups += 1
            return "(" + self.alt(depth + 1) + ")", True
        if k == 14:
            return "(?:" + self.alt(depth + 1) + ")", True
        if k == 15:
            return "(?" + r.choice(["=", "!"]) + self.alt(depth + 1) + ")", False
        if k == 16:
            w = r.choice(self.LOOKBEHIND)
            return "(?" + r.choice(["<=", "<!"]) + w + ")", False
        if k == 17:
            return "(?>" + self.alt(depth + 1) + ")", True
        if k == 18:
            self.groups += 1
            return "(?P<n%d>" % self.groups + self.alt(depth + 1) + ")", True
        return "(?:" + self.alt(depth + 1) + ")", True

    def piece(self, depth):
        a, quantifiable = self.atom(depth)
        if not quantifiable or self.r.random() < 0.55:
            return a
        group = a.startswith("(")
        if group and not self.can_repeat_group(a):
            return a
        q = self.r.choice(["*", "+", "?", "{2}", "{1,3}", "{0,2}", "{2,}"])
        # Possessive repeats of groups are left out: Python 3.11 gets some
        # of them wrong.
        q += self.r.choice(["", "", "", "?"] + ([] if group else ["+"]))
        return a + q

    def seq(self, depth):
        return "".join(self.piece(depth) for _ in range(self.r.randrange(1, 4)))

    def alt(self, depth):
        parts = [self.seq(depth)]
        while self.r.random() < 0.3 and len(parts) < 3:
            parts.append(self.seq(depth))
        return "|".join(parts)

    def can_repeat_group(self, g):
        """A group may be repeated when it cannot match the empty string:
        the engines differ in what an empty last iteration leaves in
        captures, and a repeated zero-width item counts as zero repeats
        here."""
        try:
            rx = self.compile(g)
        except re.error:
            return False
        for s in self.PROBES:
            for m in rx.finditer(s):
                if m.end() == m.start():
                    return False
        return True


def to_python(p):
    """The pattern in Python's spelling: \\z is \\Z there, \\x{...} is
    \\u.... or \\U........ (str patterns only)."""
    p = p.replace("\\z", "\\Z")
    def esc(m):
        c = int(m.group(1), 16)
        return ("\\U%08x" if c > 0xFFFF else "\\u%04x") % c
    return re.sub(r"\\x\{([0-9a-f]+)\}", esc, p)


def py_flags(flags):
    """Python's flags for the modifier letters i, s and m."""
    return ((re.IGNORECASE if "i" in flags else 0) | (re.DOTALL if "s" in flags else 0) |
            (re.MULTILINE if "m" in flags else 0))


# Counted repeats of fixed-length items, with and without a group around
# the item, greedy and lazy, with continuations that make them give back.
REPEATS = [
    "(?:ab){2,5}", "(ab)*c", "(a|b){3}", "(ab)+", "(ab)+b", "(?:ab)+?b", "(ab){2,}?", "(ab){0,2}ab",
    "x(ab)*ab", "(?:(ab)*c)+", "(ab|ba){0,2}b", "(?:(?:ab){2}c){2}", "(?:a(?=b)b)+", "(\\w\\d)+",
    "(?:ab)*(ab)", "(..)*$", "(.b)+?b", "(?:a.){1,3}c", "([ab]c){2}", "(?:a|b)(?:ab){1,2}", "(ab)*?$",
    "((?:ab){2})+", "(a.)+\\1", "(?>(?:ab)+)b", "(?:ab){3}", "(?i)(ab){2}", "(a\\b){1,2}",
]
REPEAT_SUBJECTS = [
    "", "ab", "abab", "ababab", "ababc", "abbaab", "xababab", "ABaB", "ababcababc", "a1b2c", "ababababab",
    "axayazc", "acbc", "baab", "abababab ab", "ba", "aabab",
]


# Alternations of literals that go on differently, with groups, case
# folding and repeats around them.
ALTERNATIONS = [
    "ab\\d|cd\\s", "(?:ab(\\d)|cd(\\s)|ef)x", "(?:a(b)|ab(c)|abc)d", "(?:a(b)c|ab)c", "foo\\d+|bar|baz\\w\\w",
    "(?:he|she|his|hers)s?", "(ab|abc|a)c", "(?:ab|cd){2}", "(?i)(?:ab|cD)e", "(?:a|ab|abc)+d", "x(?:ab|a\\w|ac)y",
    "(?:abc|ab(?=c)|a)", "(?:ab|ba)+$", "(?:ab\\b|abc)", "(?:a\\d|b\\d|c\\d)+", "^(?:ab|cd)(?:e|f)",
    "(?:\\d|ab|cd|\\s|ef|gh)", "(?:|ab|cd|ef|gh)x", "x(?:ab|cd|)", "(?:ab|)(?:cd|)e", "a+|b|c", "(a|b|\\d|c|d)+e",
    "(?:ab|cd|ef|gh|ij|kl)z", "(?:ab|c\\d|ef|g.|ij|kl)+", "(?:.|ab|cd)(?:ab|cd|.)",
]
ALTERNATION_SUBJECTS = [
    "", "ab1", "cd ", "ab1 cd x efx", "abcd", "abc", "bazz1 foo12 bazxy", "ushers", "abcabc", "ABe cde", "ababcd",
    "xa1y xacy", "abab", "ab c", "a1b2c3", "cdf", "abba", "aabcd", "xx gh", "zx", "xcd", "abe cde", "ab1cde",
    "ijklz", "c1g2kl", "xz",
]

TABLES = {"repeats": (REPEATS, REPEAT_SUBJECTS), "alternations": (ALTERNATIONS, ALTERNATION_SUBJECTS)}


def table(name):
    pats, subjects = TABLES[name]
    out = []
    for pat in pats:
        flags = ""
        rx = re.compile(to_python(pat).encode())
        for subj in subjects:
            m = rx.search(subj.encode())
            res = "-" if m is None else ";".join("%d,%d" % m.span(i) for i in range(rx.groups + 1))
            out.append("%s\t%s\t%s\t%s" % (flags or "_", pat.encode().hex(), subj.encode().hex() or "_", res))
    sys.stdout.write("\n".join(out) + "\n")


def main():
    if sys.argv[1] in TABLES:
        table(sys.argv[1])
        return
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rnd = random.Random(seed)
    out = []
    made = 0
    while made < count:
        g = Gen(rnd)
        pat = g.alt(0)
        if g.groups and rnd.random() < 0.2:
            pat += "\\%d" % rnd.randrange(1, g.groups + 1)
        flags = rnd.choice(["", "", "", "i", "s", "m"])
        if "m" in flags and "^" in pat:
            flags = ""   # line-start at the very end differs between the engines
        try:
            rx = re.compile(to_python(pat).encode(), py_flags(flags))
        except (re.error, RecursionError, OverflowError):
            continue
        made += 1
        for _ in range(4):
            subj = "".join(rnd.choice("abcA1 _\n") for _ in range(rnd.randrange(0, 11)))
            if not subj and "\\B" in pat:
                continue   # Python's \B never matches an empty subject
            m = rx.search(subj.encode())
            if m is None:
                res = "-"
            else:
                res = ";".join("%d,%d" % m.span(i) for i in range(rx.groups + 1))
            out.append("%s\t%s\t%s\t%s" % (flags or "_", pat.encode().hex(), subj.encode().hex() or "_", res))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
