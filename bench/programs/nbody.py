# N-body: a simple simulation of the Jovian planets, in double precision.
import sys
from math import sqrt

PI = 3.141592653589793
SOLAR_MASS = 4 * PI * PI
DAYS = 365.24


def energy(b):
    e = 0
    for i in range(len(b)):
        p = b[i]
        e += 0.5 * p[6] * (p[3] ** 2 + p[4] ** 2 + p[5] ** 2)
        for j in range(i + 1, len(b)):
            q = b[j]
            dx, dy, dz = p[0] - q[0], p[1] - q[1], p[2] - q[2]
            e -= p[6] * q[6] / sqrt(dx * dx + dy * dy + dz * dz)
    return e


def main(n):
    b = [
        [0, 0, 0, 0, 0, 0, SOLAR_MASS],
        [4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
         1.66007664274403694e-03 * DAYS, 7.69901118419740425e-03 * DAYS,
         -6.90460016972063023e-05 * DAYS, 9.54791938424326609e-04 * SOLAR_MASS],
        [8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
         -2.76742510726862411e-03 * DAYS, 4.99852801234917238e-03 * DAYS,
         2.30417297573763929e-05 * DAYS, 2.85885980666130812e-04 * SOLAR_MASS],
        [1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
         2.96460137564761618e-03 * DAYS, 2.37847173959480950e-03 * DAYS,
         -2.96589568540237556e-05 * DAYS, 4.36624404335156298e-05 * SOLAR_MASS],
        [1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
         2.68067772490389322e-03 * DAYS, 1.62824170038242295e-03 * DAYS,
         -9.51592254519715870e-05 * DAYS, 5.15138902046611451e-05 * SOLAR_MASS],
    ]
    px = py = pz = 0
    for p in b:
        px += p[3] * p[6]; py += p[4] * p[6]; pz += p[5] * p[6]
    b[0][3] = -px / SOLAR_MASS; b[0][4] = -py / SOLAR_MASS; b[0][5] = -pz / SOLAR_MASS
    print("%.9f" % energy(b))
    dt = 0.01
    nb = len(b)
    for _ in range(n):
        for i in range(nb):
            p = b[i]
            for j in range(i + 1, nb):
                q = b[j]
                dx = p[0] - q[0]
                dy = p[1] - q[1]
                dz = p[2] - q[2]
                d2 = dx * dx + dy * dy + dz * dz
                mag = dt / (d2 * sqrt(d2))
                pm = p[6] * mag
                qm = q[6] * mag
                p[3] -= dx * qm; p[4] -= dy * qm; p[5] -= dz * qm
                q[3] += dx * pm; q[4] += dy * pm; q[5] += dz * pm
        for p in b:
            p[0] += dt * p[3]; p[1] += dt * p[4]; p[2] += dt * p[5]
    print("%.9f" % energy(b))


main(int(sys.argv[1]) if len(sys.argv) > 1 else 200000)
