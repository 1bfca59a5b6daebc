# Reverse-complement: each sequence of fasta's output (standard input),
# complemented and reversed, in lines of 60.
import sys

TABLE = str.maketrans("ACGTUMRWSYKVHDBNacgtumrwsykvhdbn", "TGCAAKYWSRMBDHVNTGCAAKYWSRMBDHVN")


def main():
    out = []
    head, lines = None, []

    def flush_seq():
        if head is None:
            return
        out.append(head)
        s = "".join(lines)[::-1].translate(TABLE)
        for i in range(0, len(s), 60):
            out.append(s[i:i + 60] + "\n")

    for line in sys.stdin:
        if line.startswith(">"):
            flush_seq()
            head, lines = line, []
        else:
            lines.append(line.rstrip("\n"))
    flush_seq()
    sys.stdout.write("".join(out))


main()
