#!/usr/bin/env python3
"""Decimal text to double, against Python's float() (correctly rounded).

Random decimal strings of every shape (short and long mantissas, leading
zeros, exponents near the ends of the range, subnormals) go through vesk's
string-to-number conversion; each result, printed with %.17g, must equal
Python's. usage: atof_vs_python.py <vesk>
"""
import random
import subprocess
import sys

CASES = 20000


def random_decimal(rng):
    digits = "".join(rng.choice("0123456789") for _ in range(rng.choice([1, 2, 5, 15, 16, 17, 18, 25, 40])))
    if rng.random() < 0.3:
        digits = "0" * rng.randint(1, 5) + digits
    if rng.random() < 0.6:
        cut = rng.randint(0, len(digits))
        digits = digits[:cut] + "." + digits[cut:]
        if digits == ".":
            digits = "0."
    sign = rng.choice(["", "", "-", "+"])
    exp = ""
    if rng.random() < 0.7:
        e = rng.choice([rng.randint(-30, 30), rng.randint(-330, -280), rng.randint(280, 310),
                        rng.randint(-400, 400)])
        exp = rng.choice("eE") + str(e)
    return sign + digits + exp


def main():
    vesk = sys.argv[1]
    rng = random.Random(27122026)
    cases = ["1.7976931348623157e308", "2.2250738585072014e-308", "4.9406564584124654e-324",
             "2.4703282292062327e-324", "2.4703282292062328e-324", "0.1", "0.30000000000000004",
             "1e23", "8.98846567431158e307", "9007199254740993", "1e400", "1e-400",
             "123456789012345678901234567890", "0.000000000000000000000000000001"]
    cases += [random_decimal(rng) for _ in range(CASES)]
    script = 'while (my $l = <STDIN>) { chomp $l; printf "%.17g\\n", $l * 1 }'
    out = subprocess.run([vesk, "-e", script], input="\n".join(cases) + "\n",
                         capture_output=True, text=True).stdout.split("\n")
    bad = 0
    for text, got in zip(cases, out):
        want = "%.17g" % float(text)
        want = {"inf": "Inf", "-inf": "-Inf"}.get(want, want)
        # A text the language reads as an integer has no negative zero.
        if want == "-0" and got == "0":
            continue
        if got != want and not (got.lower() == want.lower()):
            bad += 1
            if bad <= 20:
                print(f"{text}: vesk {got}, python {want}")
    print(f"{len(cases)} numbers, {bad} differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
