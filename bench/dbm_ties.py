#!/usr/bin/python3
"""100 000 stores and 100 000 fetches through each DBM tie class of vesk,
beside Python's dbm.gnu, dbm.ndbm and dbm.dumb doing the same, in one run.

Each vesk measurement is one process: a store run fills a new database,
a fetch run reads every key back (checking the values); the time of a run
that only ties and unties the database is taken off, so the figures are
the operations' own. Python's figures are timed in this process. Every
figure is the best of RUNS. Not a test: the figures depend on the
machine's load and disk; compare lines of one run.

    bench/dbm_ties.py [path/to/vesk] [--runs N] [--count N]

Needs the system's python3 (Debian's python3-gdbm for dbm.gnu).
"""
import argparse
import dbm.dumb
import dbm.gnu
import dbm.ndbm
import os
import shutil
import subprocess
import tempfile
import time

COUNT = 100000
RUNS = 3
VALUE = "v" * 40

# Class, open flags, and the files of a database named "db".
CLASSES = [
    ("SimpleTie", "O_RDWR|O_CREAT", "O_RDONLY"),
    ("HashStoreTie", "HashStoreTie::GDBM_WRCREAT()", "HashStoreTie::GDBM_READER()"),
    ("UnixTie", "O_RDWR|O_CREAT", "O_RDONLY"),
    ("LegacyTie", "O_RDWR|O_CREAT", "O_RDONLY"),
    ("TreeTie", "O_RDWR|O_CREAT", "O_RDONLY"),
]

SCRIPT = r"""
use Fcntl;
use HashStoreTie ();
my ($class, $name, $what, $count) = @ARGV;
eval "require $class; 1" or die $@;
my $value = 'v' x 40;
if ($what eq 'store') {
    tie my %h, $class, $name, @RW@, 0640 or die "tie: $!";
    $h{sprintf 'k%06d', $_} = $value for 1 .. $count;
    untie %h;
} elsif ($what eq 'fetch') {
    tie my %h, $class, $name, @RO@, 0 or die "tie: $!";
    my $bad = 0;
    for (1 .. $count) { $bad++ unless $h{sprintf 'k%06d', $_} eq $value }
    die "$bad values wrong\n" if $bad;
    untie %h;
} else {
    tie my %h, $class, $name, @RW@, 0640 or die "tie: $!";
    untie %h;
}
"""


def run_vesk(vesk, script, args):
    start = time.perf_counter()
    subprocess.run([vesk, script] + args, check=True)
    return time.perf_counter() - start


def bench_vesk(vesk, workdir, count, runs):
    results = {}
    for cls, rw, ro in CLASSES:
        script = os.path.join(workdir, cls + ".vk")
        with open(script, "w") as f:
            f.write(SCRIPT.replace("@RW@", rw).replace("@RO@", ro))
        best = {}
        for _ in range(runs):
            dbdir = tempfile.mkdtemp(dir=workdir)
            name = os.path.join(dbdir, "db")
            empty = run_vesk(vesk, script, [cls, name + "x", "empty", "0"])
            store = run_vesk(vesk, script, [cls, name, "store", str(count)]) - empty
            fetch = run_vesk(vesk, script, [cls, name, "fetch", str(count)]) - empty
            shutil.rmtree(dbdir)
            best["store"] = min(best.get("store", store), store)
            best["fetch"] = min(best.get("fetch", fetch), fetch)
        results[cls] = best
    return results


def bench_python(workdir, count, runs):
    results = {}
    for label, module in (("dbm.gnu", dbm.gnu), ("dbm.ndbm", dbm.ndbm), ("dbm.dumb", dbm.dumb)):
        best = {}
        for _ in range(runs):
            dbdir = tempfile.mkdtemp(dir=workdir)
            name = os.path.join(dbdir, "db")
            start = time.perf_counter()
            d = module.open(name, "n")
            for i in range(1, count + 1):
                d["k%06d" % i] = VALUE
            d.close()
            store = time.perf_counter() - start
            start = time.perf_counter()
            d = module.open(name, "r")
            bad = sum(1 for i in range(1, count + 1) if d["k%06d" % i] != VALUE.encode())
            d.close()
            fetch = time.perf_counter() - start
            if bad:
                raise SystemExit(f"{label}: {bad} values wrong")
            shutil.rmtree(dbdir)
            best["store"] = min(best.get("store", store), store)
            best["fetch"] = min(best.get("fetch", fetch), fetch)
        results[label] = best
    return results


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("vesk", nargs="?",
                        default=os.path.join(here, "..", "build-release", "vesk"))
    parser.add_argument("--runs", type=int, default=RUNS)
    parser.add_argument("--count", type=int, default=COUNT)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vk_dbm_bench_") as workdir:
        ours = bench_vesk(args.vesk, workdir, args.count, args.runs)
        theirs = bench_python(workdir, args.count, args.runs)
    print(f"{args.count} stores and {args.count} fetches, best of {args.runs}, seconds")
    print(f"{'':14} {'store':>8} {'fetch':>8}")
    for name, r in list(ours.items()) + list(theirs.items()):
        print(f"{name:14} {r['store']:8.3f} {r['fetch']:8.3f}")
    print()
    print("ratios (vesk class time / Python module time; below 1 is faster)")
    print(f"{'':14}" + "".join(f" {p + ' st':>12} {p + ' fe':>12}" for p in theirs))
    for name, r in ours.items():
        cells = "".join(f" {r['store'] / t['store']:12.2f} {r['fetch'] / t['fetch']:12.2f}"
                        for t in theirs.values())
        print(f"{name:14}{cells}")


if __name__ == "__main__":
    main()
