# Spectral norm: the largest eigenvalue of an infinite matrix, by power iteration.
import sys
from math import sqrt


def A(i, j):
    return 1 / ((i + j) * (i + j + 1) / 2 + i + 1)


def Av(n, v):
    r = []
    for i in range(n):
        s = 0
        for j in range(n):
            s += A(i, j) * v[j]
        r.append(s)
    return r


def Atv(n, v):
    r = []
    for i in range(n):
        s = 0
        for j in range(n):
            s += A(j, i) * v[j]
        r.append(s)
    return r


def main(n):
    u = [1] * n
    for _ in range(10):
        v = Atv(n, Av(n, u))
        u = Atv(n, Av(n, v))
    vbv = vv = 0
    for i in range(n):
        vbv += u[i] * v[i]
        vv += v[i] ** 2
    print("%0.9f" % sqrt(vbv / vv))


main(int(sys.argv[1]) if len(sys.argv) > 1 else 300)
