"""Runs conversion cases through one vesk process and compares its answers.

Each case is (NAME, MODE, HEX, WANT): the driver program reads lines
"NAME;MODE;HEX" on its input and answers one line per case, which must
equal WANT.
"""
import subprocess
import sys


def run_cases(vesk, driver, cases):
    """Returns 0 when vesk gave every expected answer, else 1."""
    text = "".join(f"{n};{m};{h}\n" for n, m, h, _ in cases)
    out = subprocess.run([vesk, "-e", driver], input=text.encode(), capture_output=True, check=True)
    lines = out.stdout.decode().splitlines()
    if len(lines) != len(cases):
        sys.exit(f"vesk answered {len(lines)} of {len(cases)}: {out.stderr.decode()[:500]}")
    bad = 0
    for (name, mode, hexin, want), got in zip(cases, lines):
        if got != want:
            bad += 1
            if bad <= 10:
                print(f"{name} {mode} {hexin}: vesk {got!r}, expected {want!r}")
    print(f"{len(cases)} cases, {bad} differences")
    return 1 if bad else 0
