# Spectral norm: the largest eigenvalue of an infinite matrix, by power iteration.
import sys
from math import sqrt
n = int(sys.argv[1]) if len(sys.argv) > 1 else 300
def A(i, j):
    return 1 / ((i + j) * (i + j + 1) / 2 + i + 1)
def Av(v):
    r = []
    for i in range(n):
        s = 0
        for j in range(n):
            s += A(i, j) * v[j]
        r.append(s)
    return r
def Atv(v):
    r = []
    for i in range(n):
        s = 0
        for j in range(n):
            s += A(j, i) * v[j]
        r.append(s)
    return r
u = [1] * n
for _ in range(10):
    v = Atv(Av(u))
    u = Atv(Av(v))
vbv = vv = 0
for i in range(n):
    vbv += u[i] * v[i]
    vv += v[i] ** 2
print("%0.9f" % sqrt(vbv / vv))
