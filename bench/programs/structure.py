# Structures: build 1 million small records and free them.
import sys


def main(n):
    recs = [{"id": i, "name": "n%d" % i, "tags": [i % 3, i % 5]} for i in range(1, n + 1)]
    s = 0
    for r in recs:
        s += r["tags"][1]
    recs = None
    print(s)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000000)
