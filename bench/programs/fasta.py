# Fasta: DNA sequences, repeated and drawn from a linear congruential generator.
import sys

ALU = ('GGCCGGGCGCGGTGGCTCACGCCTGTAATCCCAGCACTTTGGGAGGCCGAGGCGGGCGGATCACCTGAGGTCAGGAGTTCGAGACCAGCCTGGCCAACATGGTGAAACCCCGTCTCTACTAAAAATACAAAAATTAGCCGGGCGTGGTGGCGCGCGCCTGTAATCCCAGCTACTCGGGAGGCTGAGGCAGGAGAATCGCTTGAACCCGGGAGGCGGAGGTTGCAGTGAGCCGAGATCGCGCCACTGCACTCCAGCCTGGGCGACAGAGCGAGACTCCGTCTCAAAAA')
IUB = [('a', 0.27), ('c', 0.12), ('g', 0.12), ('t', 0.27)] + [(c, 0.02) for c in 'BDHKMNRSVWY']
HOMO = [('a', 0.3029549426680), ('c', 0.1979883004921), ('g', 0.1975473066391), ('t', 0.3015094502008)]


def main(n):
    IM, IA, IC = 139968, 3877, 29573
    last = 42
    out = []

    def repeat(head, seq, ln):
        out.append(head)
        s = seq * (ln // len(seq) + 2)
        pos = 0
        while ln > 0:
            l = min(ln, 60)
            out.append(s[pos:pos + l] + "\n")
            pos = (pos + l) % len(seq)
            ln -= l

    def random(head, table, ln):
        nonlocal last
        out.append(head)
        chars = [c for c, _ in table]
        cum = []
        acc = 0
        for _, p in table:
            acc += p
            cum.append(acc)
        last_i = len(cum) - 1
        while ln > 0:
            l = min(ln, 60)
            line = []
            for _ in range(l):
                last = (last * IA + IC) % IM
                r = last / IM
                k = 0
                while k < last_i and r >= cum[k]:
                    k += 1
                line.append(chars[k])
            out.append("".join(line) + "\n")
            ln -= l

    repeat(">ONE Homo sapiens alu\n", ALU, 2 * n)
    random(">TWO IUB ambiguity codes\n", IUB, 3 * n)
    random(">THREE Homo sapiens frequency\n", HOMO, 5 * n)
    sys.stdout.write("".join(out))


main(int(sys.argv[1]) if len(sys.argv) > 1 else 250000)
