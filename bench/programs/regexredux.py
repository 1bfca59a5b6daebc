# Regex-redux: match DNA 8-mers and substitute IUB codes in fasta's output
# (standard input).
import re
import sys

VARIANTS = ["agggtaaa|tttaccct", "[cgt]gggtaaa|tttaccc[acg]", "a[act]ggtaaa|tttacc[agt]t",
            "ag[act]gtaaa|tttac[agt]ct", "agg[act]taaa|ttta[agt]cct", "aggg[acg]aaa|ttt[cgt]ccct",
            "agggt[cgt]aa|tt[acg]accct", "agggta[cgt]a|t[acg]taccct", "agggtaa[cgt]|[acg]ttaccct"]
SUBST = [("tHa[Nt]", "<4>"), ("aND|caN|Ha[DS]|WaS", "<3>"), ("a[NSt]|BY", "<2>"),
         ("<[^>]*>", "|"), ("\\|[^|][^|]*\\|", "-")]


def main():
    seq = sys.stdin.read()
    ilen = len(seq)
    seq = re.sub(">.*\n|\n", "", seq)
    clen = len(seq)
    for v in VARIANTS:
        print(v, len(re.findall(v, seq)))
    for pat, rep in SUBST:
        seq = re.sub(pat, rep, seq)
    print("\n%d\n%d\n%d" % (ilen, clen, len(seq)))


main()
