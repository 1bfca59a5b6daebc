#!/usr/bin/env python3
"""Serialising a 1 MB structure: Storable's freeze + thaw, Storable's
dclone and Data::Dumper against Python's pickle (dumps + loads),
copy.deepcopy and pprint (pformat), on the same data, in one run.

    bench/serialise.py <vesk program>   (use the optimised build's)

The data (about 1 MB as a Storable image) is made here from a fixed seed
and written once as source text that vesk loads; each side then times
its own rounds in-process (vesk with Time::Precise), after the data is
built. Dumper sorts its keys; pprint sorts dicts by default. Prints the
best of a few runs, per round, and the ratios (vesk / Python). Not a
test: compare lines of one run."""
import os
import copy
import pickle
import pprint
import random
import subprocess
import sys
import tempfile
import time

RECORDS = 4400
ROUNDS = 10
RUNS = 3


def make_data():
    rng = random.Random(20240611)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    records = []
    for i in range(RECORDS):
        records.append({
            "id": i,
            "name": " ".join(rng.choice(words) for _ in range(rng.randint(2, 6))),
            "score": rng.randint(-10**6, 10**6) / 1000.0,
            "tags": [rng.choice(words) for _ in range(rng.randint(0, 5))],
            "counts": [rng.randint(0, 100000) for _ in range(rng.randint(1, 8))],
            "meta": {"owner": rng.choice(words), "level": rng.randint(0, 9),
                     "note": "x" * rng.randint(0, 40)},
        })
    return {"records": records, "title": "benchmark data", "version": 3}


def quote(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "\\'") + "'"


def to_source(v):
    if isinstance(v, dict):
        return "{" + ",".join(quote(k) + "=>" + to_source(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ",".join(to_source(x) for x in v) + "]"
    if isinstance(v, str):
        return quote(v)
    return repr(v)


VESK_SCRIPT = r"""
use Storable qw(freeze thaw dclone);
use Data::Dumper;
use Time::Precise ();
my ($file, $rounds, $runs) = @ARGV;
my $data = do $file or die "cannot load $file: $@";
$Data::Dumper::Sortkeys = 1;
# The best of $runs runs of $rounds rounds each, per round.
sub best {
    my ($code) = @_;
    my $best;
    for (1 .. $runs) {
        my $t0 = Time::Precise::time();
        $code->() for 1 .. $rounds;
        my $t = (Time::Precise::time() - $t0) / $rounds;
        $best = $t if !defined $best || $t < $best;
    }
    return $best;
}
# Timed in the order the Python side times them, before anything else
# has run over the data, and the sizes taken last.
my $store = best(sub { my $copy = thaw(freeze($data)) });
my $clone = best(sub { my $copy = dclone($data) });
my $dump = best(sub { my $t = Dumper($data) });
printf "%d %d %.6f %.6f %.6f\n", length freeze($data), length Dumper($data), $store, $dump, $clone;
"""


def best(fn):
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        for _ in range(ROUNDS):
            fn()
        times.append((time.perf_counter() - t0) / ROUNDS)
    return min(times)


def main():
    vesk = os.path.abspath(sys.argv[1])
    data = make_data()
    with tempfile.TemporaryDirectory() as tmp:
        data_file = os.path.join(tmp, "data.vk")
        script = os.path.join(tmp, "bench.vk")
        with open(data_file, "w") as f:
            f.write(to_source(data) + ";\n")
        with open(script, "w") as f:
            f.write(VESK_SCRIPT)
        out = subprocess.run([vesk, script, data_file, str(ROUNDS), str(RUNS)], check=True,
                             capture_output=True, text=True).stdout.split()
    image_size, text_size = int(out[0]), int(out[1])
    vesk_store, vesk_dump, vesk_clone = float(out[2]), float(out[3]), float(out[4])

    py_pickle = best(lambda: pickle.loads(pickle.dumps(data)))
    py_clone = best(lambda: copy.deepcopy(data))
    py_pprint = best(lambda: pprint.pformat(data))
    pickled = pickle.dumps(data)
    text = pprint.pformat(data)

    print(f"data: {RECORDS} records; Storable image {image_size} bytes, "
          f"pickle {len(pickled)} bytes; Dumper text {text_size} bytes, "
          f"pprint text {len(text)} bytes")
    print(f"freeze + thaw   {vesk_store * 1000:8.2f} ms   pickle dumps + loads {py_pickle * 1000:8.2f} ms"
          f"   ratio {vesk_store / py_pickle:6.2f}")
    print(f"dclone          {vesk_clone * 1000:8.2f} ms   copy.deepcopy        {py_clone * 1000:8.2f} ms"
          f"   ratio {vesk_clone / py_clone:6.2f}")
    print(f"Dumper          {vesk_dump * 1000:8.2f} ms   pprint.pformat       {py_pprint * 1000:8.2f} ms"
          f"   ratio {vesk_dump / py_pprint:6.2f}")


if __name__ == "__main__":
    main()
