# Fannkuch-redux: flip prefixes of every permutation; checksum and maximum flips.
import sys


def main(n):
    perm1 = list(range(n))
    count = [0] * n
    maxflips = checksum = permcount = 0
    r = n
    while True:
        while r != 1:
            count[r - 1] = r
            r -= 1
        perm = perm1[:]
        flips = 0
        k = perm[0]
        while k != 0:
            perm[0:k + 1] = perm[k::-1]
            flips += 1
            k = perm[0]
        if flips > maxflips:
            maxflips = flips
        checksum += -flips if permcount % 2 else flips
        while True:
            if r == n:
                print("%d\nPfannkuchen(%d) = %d" % (checksum, n, maxflips))
                return
            p0 = perm1[0]
            for i in range(r):
                perm1[i] = perm1[i + 1]
            perm1[r] = p0
            count[r] -= 1
            if count[r] > 0:
                break
            r += 1
        permcount += 1


main(int(sys.argv[1]) if len(sys.argv) > 1 else 9)
