# Strings: append, split, join, substr and sprintf.
import sys
n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000


def main():
    s = ""
    for i in range(1, n + 1):
        s += "w%d " % i
    w = s.split(" ")
    while w and w[-1] == "":
        w.pop()
    j = ",".join(w)
    c = 0
    i = 0
    while i < len(j) - 10:
        c += len(j[i:i + 10])
        i += 97
    f = ""
    for k in range(1, n // 4 + 1):
        f = "%05d:%s:%.2f" % (k, w[k % len(w)], k / 7)
    print(len(s), len(w), len(j), c, f)


main()
