# Sort: 1 million numbers, numerically, and 1 million strings.
import sys


def main(n):
    x = 42
    nums, strs = [], []
    for _ in range(n):
        x = (x * 1103515245 + 12345) % 2147483648
        nums.append(x)
        strs.append("s%d" % x)
    sn = sorted(nums)
    ss = sorted(strs)
    print(sn[0], sn[-1], sn[n // 2], ss[0], ss[-1], ss[n // 2])


main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000000)
