# Line I/O: write about 100 MB line by line to a file, then read it back.
import os
import sys


def main(n):
    path = "/tmp/py-bench-lineio-%d.txt" % os.getpid()
    line = "x" * 50
    with open(path, "w") as out:
        for i in range(1, n + 1):
            out.write("%d %s\n" % (i, line))
    lines = nbytes = 0
    with open(path) as inp:
        for l in inp:
            lines += 1
            nbytes += len(l)
    os.unlink(path)
    print(lines, nbytes)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 1600000)
