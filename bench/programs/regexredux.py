# Regex-redux: match DNA 8-mers and substitute IUB codes in fasta's output
# (standard input).
import re
import sys
seq = sys.stdin.read()
ilen = len(seq)
seq = re.sub(">.*\n|\n", "", seq)
clen = len(seq)
variants = ["agggtaaa|tttaccct", "[cgt]gggtaaa|tttaccc[acg]", "a[act]ggtaaa|tttacc[agt]t",
            "ag[act]gtaaa|tttac[agt]ct", "agg[act]taaa|ttta[agt]cct", "aggg[acg]aaa|ttt[cgt]ccct",
            "agggt[cgt]aa|tt[acg]accct", "agggta[cgt]a|t[acg]taccct", "agggtaa[cgt]|[acg]ttaccct"]
for v in variants:
    print(v, len(re.findall(v, seq)))
subst = [("tHa[Nt]", "<4>"), ("aND|caN|Ha[DS]|WaS", "<3>"), ("a[NSt]|BY", "<2>"),
         ("<[^>]*>", "|"), ("\\|[^|][^|]*\\|", "-")]
for pat, rep in subst:
    seq = re.sub(pat, rep, seq)
print("\n%d\n%d\n%d" % (ilen, clen, len(seq)))
