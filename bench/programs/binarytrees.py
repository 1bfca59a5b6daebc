# Binary trees: allocate and walk many short-lived complete binary trees.
import sys


def bottom_up(d):
    return [bottom_up(d - 1), bottom_up(d - 1)] if d else []


def check(t):
    return 1 + check(t[0]) + check(t[1]) if t else 1


def main(n):
    mn = 4
    mx = n if n > mn + 2 else mn + 2
    stretch = mx + 1
    print("stretch tree of depth %d\t check: %d" % (stretch, check(bottom_up(stretch))))
    long = bottom_up(mx)
    for d in range(mn, mx + 1, 2):
        iters = 2 ** (mx - d + mn)
        c = 0
        for _ in range(iters):
            c += check(bottom_up(d))
        print("%d\t trees of depth %d\t check: %d" % (iters, d, c))
    print("long lived tree of depth %d\t check: %d" % (mx, check(long)))


main(int(sys.argv[1]) if len(sys.argv) > 1 else 15)
