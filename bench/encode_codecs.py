#!/usr/bin/python3
"""Decoding and encoding 10 MB through a byte table (cp1252) and through
UTF-16LE, in vesk's Encode and in Python's codecs, in one run.

Each vesk figure is one process that reads the input and converts it once;
the time of a process that only reads the input is taken off, so the
figure is the conversion's own. Python's figures are timed in this
process. Every figure is the best of RUNS. Not a test: the figures depend
on the machine's load; compare lines of one run.

    bench/encode_codecs.py [path/to/vesk] [--runs N] [--mb N]
"""
import argparse
import os
import subprocess
import tempfile
import time

CASES = [("cp1252", "cp1252"), ("UTF-16LE", "utf-16-le")]

SCRIPT = r"""
use Encode ();
my ($name, $what, $file) = @ARGV;
open(my $in, "<:raw", $file) or die "$file: $!";
local $/;
my $data = <$in>;
close $in;
if ($what eq "decode") { my $s = Encode::decode($name, $data); die unless length $s }
elsif ($what eq "encode") { Encode::_utf8_on($data); my $b = Encode::encode($name, $data); die unless length $b }
"""


def best(runs, f):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vesk", nargs="?", default="build-release/vesk")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--mb", type=int, default=10)
    a = ap.parse_args()
    size = a.mb * 1024 * 1024
    # Mostly ASCII text with accented letters and a few symbols.
    text = ("Grüße aus Köln, café crème à la carte — 10 € pro Stück. " * (size // 50))[: size // 2]
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "conv.vk")
        with open(script, "w") as f:
            f.write(SCRIPT)
        print(f"{'encoding':10} {'op':7} {'vesk s':>8} {'python s':>9} {'ratio':>7}")
        for name, codec in CASES:
            raw = text.encode(codec)
            raw = (raw * (size // len(raw) + 1))[:size - size % 2]
            chars = raw.decode(codec)
            files = {"decode": raw, "encode": chars.encode("utf-8")}
            for op, payload in files.items():
                path = os.path.join(tmp, f"{op}.bin")
                with open(path, "wb") as f:
                    f.write(payload)
                run = lambda what: subprocess.run([a.vesk, script, name, what, path], check=True)
                base = best(a.runs, lambda: run("read"))
                vesk = best(a.runs, lambda: run(op)) - base
                if op == "decode":
                    py = best(a.runs, lambda: raw.decode(codec))
                else:
                    py = best(a.runs, lambda: chars.encode(codec))
                print(f"{name:10} {op:7} {vesk:8.3f} {py:9.3f} {vesk / py:7.1f}")


if __name__ == "__main__":
    main()
