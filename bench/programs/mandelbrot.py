# Mandelbrot: the set as a portable bitmap, one bit per pixel.
import sys


def main(n):
    out = sys.stdout.buffer
    out.write(b"P4\n%d %d\n" % (n, n))
    for y in range(n):
        bits = bit = 0
        row = bytearray()
        ci = 2 * y / n - 1
        for x in range(n):
            cr = 2 * x / n - 1.5
            zr = zi = tr = ti = 0.0
            i = 0
            while i < 50 and tr + ti <= 4:
                zi = 2 * zr * zi + ci
                zr = tr - ti + cr
                tr = zr * zr
                ti = zi * zi
                i += 1
            bits = (bits << 1) | (1 if tr + ti <= 4 else 0)
            bit += 1
            if bit == 8:
                row.append(bits)
                bits = bit = 0
        if bit:
            row.append((bits << (8 - bit)) & 0xFF)
        out.write(row)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 600)
