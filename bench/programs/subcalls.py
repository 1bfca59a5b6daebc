# Sub and method calls: 3 million calls of a one-line sub, then of a method.
import sys


def add(a, b):
    return a + b


class Counter:
    def __init__(self):
        self.n = 0

    def bump(self, k):
        self.n += k


def main(n):
    s = 0
    for i in range(1, n + 1):
        s = add(s, i)
    print(s)
    c = Counter()
    for i in range(1, n + 1):
        c.bump(i)
    print(c.n)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 3000000)
