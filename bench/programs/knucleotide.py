# K-nucleotide: frequencies of every 1- and 2-mer and counts of five longer
# k-mers in the third sequence of fasta's output (standard input).
import sys


def frequencies(seq, k):
    f = {}
    for j in range(len(seq) - k + 1):
        s = seq[j:j + k]
        f[s] = f.get(s, 0) + 1
    return f


def main():
    lines = sys.stdin.read().split("\n")
    i = 0
    while not lines[i].startswith(">THREE"):
        i += 1
    i += 1
    parts = []
    while i < len(lines) and not lines[i].startswith(">"):
        parts.append(lines[i])
        i += 1
    seq = "".join(parts).upper()
    for k in (1, 2):
        f = frequencies(seq, k)
        total = sum(f.values())
        for key in sorted(f, key=lambda x: (-f[x], x)):
            print("%s %.3f" % (key, 100 * f[key] / total))
        print()
    for s in ("GGT", "GGTA", "GGTATT", "GGTATTTTAATT", "GGTATTTTAATTTATAGT"):
        f = frequencies(seq, len(s))
        print("%d\t%s" % (f.get(s, 0), s))


main()
