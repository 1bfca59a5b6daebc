#!/usr/bin/env python3
"""The regex benchmark workload done with Python's re, for comparison with
bench_regex: nine counted alternations and five substitutions over the same
generated 5 MB DNA text, and a literal search for a 20-byte string in
100 MB. Prints the best of a few runs for each."""
import re
import time

IM, IA, IC = 139968, 3877, 29573
REDUX_BYTES = 5 << 20
LITERAL_BYTES = 100 << 20
LINE_WIDTH = 60
BLOCK_BYTES = 1 << 20

IUB = "acgtBDHKMNRSVWY"
PROB = [0.27, 0.12, 0.12, 0.27] + [0.02] * 11


def make_fasta(n):
    last = 42
    out = [">THREE Homo sapiens frequency\n"]
    line = []
    for _ in range(n):
        last = (last * IA + IC) % IM
        r = last / IM
        k = 0
        acc = PROB[0]
        while r >= acc and k + 1 < len(PROB):
            k += 1
            acc += PROB[k]
        line.append(IUB[k])
        if len(line) == LINE_WIDTH:
            out.append("".join(line) + "\n")
            line = []
    out.append("".join(line) + "\n")
    return "".join(out).encode()


VARIANTS = [
    "agggtaaa|tttaccct", "[cgt]gggtaaa|tttaccc[acg]", "a[act]ggtaaa|tttacc[agt]t",
    "ag[act]gtaaa|tttac[agt]ct", "agg[act]taaa|ttta[agt]cct", "aggg[acg]aaa|ttt[cgt]ccct",
    "agggt[cgt]aa|tt[acg]accct", "agggta[cgt]a|t[acg]taccct", "agggtaa[cgt]|[acg]ttaccct",
]
SUBST = [("tHa[Nt]", "<4>"), ("aND|caN|Ha[DS]|WaS", "<3>"), ("a[NSt]|BY", "<2>"), ("<[^>]*>", "|"),
         ("\\|[^|][^|]*\\|", "-")]


def best(fn, runs=3):
    t = min(timed(fn) for _ in range(runs))
    return t


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    seq = re.sub(b">.*\n|\n", b"", make_fasta(REDUX_BYTES))
    rxs = [re.compile(v.encode(), re.IGNORECASE) for v in VARIANTS]
    counts = []

    def variants():
        counts[:] = [len(rx.findall(seq)) for rx in rxs]

    t = best(variants)
    print("variants       %8.1f ms  matches=%d" % (t * 1000, sum(counts)))
    subs = [(re.compile(p.encode()), r.encode()) for p, r in SUBST]
    length = [0]

    def substitutions():
        s = seq
        for rx, r in subs:
            s = rx.sub(r, s)
        length[0] = len(s)

    t = best(substitutions)
    print("substitutions  %8.1f ms  length=%d" % (t * 1000, length[0]))
    # Same filler as the C++ benchmark: a 1 MB block of the sequence,
    # repeated, with the needle 100 bytes before the end.
    last = 42
    block = bytearray(BLOCK_BYTES)
    for i in range(BLOCK_BYTES):
        last = (last * IA + IC) % IM
        block[i] = 97 + last % 26
    hay = bytearray(bytes(block) * (LITERAL_BYTES // BLOCK_BYTES))
    hay[-100:-80] = b"needle-in-a-haystack"
    hay = bytes(hay)
    needle = re.compile(b"needle-in-a-haystack")
    off = [0]

    def literal():
        off[0] = needle.search(hay).start()

    t = best(literal)
    print("literal 100MB  %8.1f ms  offset=%d" % (t * 1000, off[0]))


main()
