# Hashes: store, fetch, iterate and delete 1 million keys.
import sys


def main(n):
    h = {}
    for i in range(1, n + 1):
        h["key%d" % i] = i
    s = 0
    for i in range(1, n + 1):
        s += h["key%d" % i]
    t = 0
    for k in h:
        t += h[k]
    for i in range(1, n // 2 + 1):
        del h["key%d" % i]
    print(s, t, len(h))


main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000000)
