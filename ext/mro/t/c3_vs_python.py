#!/usr/bin/env python3
"""C3 orders against Python's own class MRO, on random class graphs.

Each round builds classes C0..Cn, each inheriting from a few earlier ones
in a random order, in both languages: Python's class creation computes a
C3 order (or refuses an inconsistent graph); vesk's mro::get_linear_isa
must give the same order, or die with the inconsistent-hierarchy message
for the same classes. A class Python refused is not used as a parent.
usage: c3_vs_python.py <vesk>
"""
import random
import subprocess
import sys

ROUNDS = 60
CLASSES = 14


def python_orders(parents):
    made, orders = {}, {}
    for name, bases in parents:
        try:
            cls = type(name, tuple(made[b] for b in bases), {})
        except TypeError:
            orders[name] = None
            continue
        made[name] = cls
        orders[name] = [c.__name__ for c in cls.__mro__ if c is not object]
    return orders


def main():
    vesk = sys.argv[1]
    rng = random.Random(20261227)
    failures = 0
    for rnd in range(ROUNDS):
        parents, usable = [], []
        for i in range(CLASSES):
            name = f"R{rnd}C{i}"
            k = min(len(usable), rng.choice([0, 1, 2, 2, 3, 3, 4]))
            bases = rng.sample(usable, k)
            parents.append((name, bases))
            orders = python_orders(parents)
            if orders[name] is not None:
                usable.append(name)
        orders = python_orders(parents)
        script = ["use mro;"]
        for name, bases in parents:
            script.append(f"@{name}::ISA = qw({' '.join(bases)});")
        for name, _ in parents:
            script.append(
                f"print '{name}: ', (eval {{ join(' ', @{{mro::get_linear_isa('{name}', 'c3')}}) }}"
                f" // ($@ =~ /^Inconsistent hierarchy during C3 merge of class '{name}'/"
                " ? 'INCONSISTENT' : \"error $@\")), \"\\n\";")
        out = subprocess.run([vesk, "-e", "\n".join(script)], capture_output=True, text=True)
        got = dict(line.split(": ", 1) for line in out.stdout.splitlines())
        for name, _ in parents:
            want = "INCONSISTENT" if orders[name] is None else " ".join(orders[name])
            if got.get(name) != want:
                failures += 1
                print(f"{name}: vesk {got.get(name)!r}, python {want!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
