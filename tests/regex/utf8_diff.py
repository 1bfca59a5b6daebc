#!/usr/bin/env python3
"""Differential test of pattern matching on UTF-8 text: random patterns
and subjects over a small alphabet with a few wide characters, run through
the real interpreter's match and substitution operators and through
Python 3's re, must agree.

For every case the interpreter reports: the spans of every group after
one match (in characters), the result of s/PAT/<$&>/ and of s/PAT/#/ (the
second is done in place when it fits), every span of a //g loop and the
result of s/PAT/#/g. The pattern is given as UTF-8 text or, when it has
no character above 0xFF, as bytes; the subject is UTF-8 or, for a UTF-8
pattern, sometimes bytes; one pattern in six is ASCII, mostly matched as
bytes against byte subjects. Some patterns hold code blocks that only
count (Python's twin has none), and conditions on groups.

Rule differences between the two languages that the cases leave out:
  - \\z here is \\Z there; \\x{...} here is \\u.... there.
  - A byte pattern against a byte subject uses byte rules here (\\w, \\s,
    \\d and case folding know only ASCII), while Python's str patterns
    always use Unicode rules: that pairing is generated for ASCII text
    only.
  - Under /i a bracketed class of a byte pattern adds only the ASCII case
    partners of its members, also against a UTF-8 subject (Python folds
    every member): such patterns are given as UTF-8.
  - Python folds case one character to one character; here full folds
    apply (sharp s matches "ss"): the alphabet has only characters whose
    fold is a single character, and none that Python folds specially
    (KELVIN SIGN, LONG S, MICRO SIGN, dotless i).
  - \\s here excludes the vertical tab, which Python's includes: the
    alphabet's only white space is " " and "\\n".
  - /^/m here does not match at the very end after a final newline:
    /m is not combined with ^.
  - An empty last iteration of a repeated group leaves different captures
    in the two engines: only groups that cannot match empty are repeated.
  - Python's \\B never matches an empty subject: no empty subject with \\B.
  - Possessive repeats of groups are left out (Python gets some wrong).
  - Python under /i misses a character above 0xFFFF written in upper case
    in a set (also a set it makes of an alternation): patterns hold only
    the lower-case Deseret letter, subjects both.

Usage: utf8_diff.py VESK [SEED [COUNT]]
"""
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_diff  # noqa: E402  (the pattern grammar)
from gen_diff import py_flags, to_python as byte_to_python  # noqa: E402

# A code block that only counts is invisible to the match: Python's
# pattern has none.
CODE_BLOCK = "(?{ $::blocks++ })"


def to_python(p):
    return byte_to_python(p.replace(CODE_BLOCK, ""))


class Utf8Gen(gen_diff.Gen):
    """The grammar over ASCII, Latin-1 (e with acute), Greek alpha and
    omega, A with macron, Cyrillic zhe, the euro sign (three bytes) and
    Deseret long i (four bytes); their upper-case twins appear in
    subjects."""
    LIT = ["a", "b", "\u00e9", "\u03b1", "\u03c9", "\u0100", ",", "\u0436", "\u20ac", "\U00010428"]
    CLASSES = ["[ab]", "[^a]", "[a\u00e9]", "[^\u00e9]", "[\u03b1-\u03c9]", "[\u00e9-\u0101]",
               "[^\u03b1\u0100]", "[a-c\u03c9]", "[,\\d]", "[\u20ac\U00010428]", "[^\U00010428]",
               "[\u0430-\u044f]"]
    LOOKBEHIND = ["a", "b", "ab", "\u00e9", "\u03b1", "a\u03b1", "\u00e9b", "[a\u00e9]", "\\w", ".\u03b1",
                  "\\x{3b1}", "\u20ac", "\U00010428", "\u0436\u20ac"]
    PROBES = ("", "a", " ", "a b", "ab", "1_", "\n", "\u00e9\u03b1", "\u0100,")
    TOP_ATOMS, DEEP_ATOMS, DEEP = 20, 11, 2

    def lit(self):
        c = self.r.choice(self.LIT)
        if ord(c) > 0x7F and self.r.random() < 0.25:
            return "\\x{%x}" % ord(c)
        return c

    def compile(self, p):
        return re.compile(to_python(p))

    def atom(self, depth):
        # Now and then a code block, or a condition on a group opened
        # before it.
        if self.r.random() < 0.03:
            return CODE_BLOCK, False
        if self.groups and depth < self.DEEP and self.r.random() < 0.04:
            n = self.r.randrange(1, self.groups + 1)
            return "(?(%d)%s|%s)" % (n, self.seq(depth + 1), self.seq(depth + 1)), False
        return super().atom(depth)


class AsciiGen(Utf8Gen):
    """The same grammar over ASCII only: text both sides take as bytes."""
    LIT = ["a", "b", "c", ","]
    CLASSES = ["[ab]", "[^a]", "[a-c]", "[^\\n]", "[c1]", "[a_,]"]
    LOOKBEHIND = ["a", "b", "ab", "[ab]", "\\d", "c.", "\\x{61}"]

    def lit(self):
        c = self.r.choice(self.LIT)
        return "\\x{%x}" % ord(c) if self.r.random() < 0.1 else c


ASCII_SUBJECT_CHARS = "abcAB, 1_\n"
SUBJECT_CHARS = "ab\u00e9\u00c9\u03b1\u0391\u03c9\u0100\u0101A, 1_\n\u0436\u0416\u20ac\U00010400\U00010428"


def spans(rx, m):
    return ";".join("%d,%d" % m.span(i) for i in range(rx.groups + 1))


def expect(rx, subj):
    """The line the interpreter should print for one case (without id)."""
    def hexof(t):
        return t.encode().hex() or "_"
    m = rx.search(subj)
    fields = ["-" if m is None else spans(rx, m),
              hexof(rx.sub(lambda m: "<" + m.group(0) + ">", subj, count=1)),
              hexof(rx.sub("#", subj, count=1))]
    all_m = list(rx.finditer(subj))
    fields += [";".join("%d,%d" % x.span() for x in all_m) or "-", hexof(rx.sub("#", subj))]
    return "\t".join(fields)


# The interpreter's half: reads the cases, prints one line per case.
VESK_SIDE = r'''
BEGIN { $^H |= 0x00200000 }   # run-time patterns may hold code blocks
our $blocks = 0;
open(my $in, "<", $ARGV[0]) or die "cannot read cases: $!";
sub hexof { my $c = shift; utf8::encode($c); my $h = unpack("H*", $c); return length($h) ? $h : "_" }
while (my $line = <$in>) {
    chomp $line;
    my ($id, $flags, $ph, $sh, $pform, $sform) = split /\t/, $line, -1;
    my $p = pack("H*", $ph eq "_" ? "" : $ph); utf8::decode($p);
    my $s = pack("H*", $sh eq "_" ? "" : $sh); utf8::decode($s);
    if ($pform eq "b") { utf8::downgrade($p, 1) } else { utf8::upgrade($p) }
    if ($sform eq "b") { utf8::downgrade($s, 1) } else { utf8::upgrade($s) }
    # The comment keeps the two forms of one text apart: a run-time
    # pattern whose bytes did not change is not compiled again.
    my $pat = ($flags eq "_" ? "" : "(?$flags)") . "(?#$pform)$p";
    my @out;
    my $ok = eval {
        my $t = $s;
        if ($t =~ /$pat/) {
            push @out, join(";", map { defined $-[$_] ? "$-[$_],$+[$_]" : "-1,-1" } 0 .. $#+);
        } else {
            push @out, "-";
        }
        $t = $s;
        $t =~ s/$pat/<$&>/;
        push @out, hexof($t);
        $t = $s;
        $t =~ s/$pat/#/;
        push @out, hexof($t);
        $t = $s;
        my @all;
        my $n = 0;
        while ($t =~ /$pat/g) { push @all, "$-[0],$+[0]"; last if ++$n > 100 }
        push @out, @all ? join(";", @all) : "-";
        $t = $s;
        $t =~ s/$pat/#/g;
        push @out, hexof($t);
        1;
    };
    if (!$ok) { my $e = $@; $e =~ s/\n.*//s; @out = ("error: $e") }
    print "$id\t", join("\t", @out), "\n";
}
'''


def main():
    vesk = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20260117
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 8000
    rnd = random.Random(seed)
    cases = []
    while len(cases) < count * 3:
        # One pattern in six is ASCII and meets ASCII subjects, mostly as
        # bytes on both sides.
        ascii = rnd.random() < 1 / 6
        g = (AsciiGen if ascii else Utf8Gen)(rnd)
        pat = g.alt(0)
        if g.groups and rnd.random() < 0.15:
            pat += "\\%d" % rnd.randrange(1, g.groups + 1)
        flags = rnd.choice(["", "", "", "i", "i", "s", "m", "is", "im", "ms", "ims"])
        if "m" in flags and "^" in pat:
            flags = ""
        try:
            rx = re.compile(to_python(pat), py_flags(flags))
        except (re.error, RecursionError, OverflowError):
            continue
        wide_pat = any(ord(c) > 0xFF for c in pat) or "\\x{" in pat and any(
            int(h, 16) > 0xFF for h in re.findall(r"\\x\{([0-9a-f]+)\}", pat))
        # A byte pattern's class folds only ASCII letters under /i.
        latin1_class = "i" in flags and re.search(r"\[[^\]]*[\x80-\xff]", pat)
        for _ in range(3):
            subj = "".join(rnd.choice(ASCII_SUBJECT_CHARS if ascii else SUBJECT_CHARS)
                           for _ in range(rnd.randrange(0, 12)))
            if not subj and "\\B" in pat:
                continue
            pform = "u" if wide_pat or latin1_class or rnd.random() < 0.5 else "b"
            sform = "b" if pform == "u" and all(ord(c) <= 0xFF for c in subj) and rnd.random() < 0.3 else "u"
            if all(ord(c) < 0x80 for c in pat + subj) and rnd.random() < (0.7 if ascii else 0.3):
                pform = sform = "b"
            want = expect(rx, subj)
            cases.append((flags or "_", pat, subj, pform, sform, want))
    with tempfile.TemporaryDirectory() as tmp:
        case_file = os.path.join(tmp, "cases")
        prog = os.path.join(tmp, "run.vk")
        with open(prog, "w", encoding="utf-8") as f:
            f.write(VESK_SIDE)
        with open(case_file, "w", encoding="ascii") as f:
            for i, (flags, pat, subj, pform, sform, want) in enumerate(cases):
                f.write("\t".join([str(i), flags, pat.encode().hex() or "_", subj.encode().hex() or "_",
                                   pform, sform]) + "\n")
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "ASAN_OPTIONS": "detect_leaks=1"}
        proc = subprocess.run([vesk, prog, case_file], capture_output=True, env=env, timeout=600)
    if proc.returncode != 0 or proc.stderr:
        print("interpreter failed (status %d):\n%s" % (proc.returncode, proc.stderr.decode(errors="replace")[:4000]))
        return 1
    got = {}
    for line in proc.stdout.decode(errors="replace").splitlines():
        i, _, rest = line.partition("\t")
        got[int(i)] = rest
    failures = 0
    for i, (flags, pat, subj, pform, sform, want) in enumerate(cases):
        have = got.get(i)
        if have == want:
            continue
        failures += 1
        if failures <= 25:
            print("/%s/%s (pattern %s, subject %s) on %r:\n  want %s\n  got  %s"
                  % (pat, "" if flags == "_" else flags, pform, sform, subj, want, have))
    print("%d cases, %d differ" % (len(cases), failures))
    return 1 if failures else 0


sys.exit(main())
