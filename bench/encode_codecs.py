#!/usr/bin/python3
"""Decoding and encoding about 3 million characters through vesk's Encode
and through Python's codecs, on the same data, in one run.

The cases cover each kind of conversion Encode has: byte tables (cp1252,
iso-8859-1, ascii, an EBCDIC and a Symbol table), UTF-8, UTF-16 and
UTF-32, and the two-byte tables of the JP, CN, KR and TW libraries. The
text of a case is a mix of ASCII words, accented Latin letters, euro
signs and (for the two-byte tables) ideographs, kept to what the codec
can write. Each side is a process of its own that reads the case's input
from a file and times the conversion in-process (vesk with
Time::Precise), WARMUP untimed rounds and then RUNS timed ones; the
figures are the best round and the median one, in milliseconds, and
vesk's over Python's for both. Not a test: the figures depend on the
machine's load; compare lines of one run, and the medians when the best
rounds differ by less than the noise.

The untimed rounds (--warmup, default 20) keep what a fresh process pays
once out of the figures: until the allocator has freed buffers of a
case's size to reuse, a round writes pages the process has never
touched, some milliseconds' worth (the first four rounds, on either
side), and on this kind of machine the next few rounds still run up to
four times slower than the later ones.

    bench/encode_codecs.py [path/to/vesk] [--runs N] [--warmup N] [--chars N] [--only NAME,...]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

# vesk's name, Python's codec.
CASES = [
    ("cp1252", "cp1252"),
    ("iso-8859-1", "latin-1"),
    ("ascii", "ascii"),
    ("cp37", "cp037"),
    ("UTF-8", "utf-8"),
    ("UTF-16LE", "utf-16-le"),
    ("UTF-16BE", "utf-16-be"),
    ("UTF-32LE", "utf-32-le"),
    ("euc-jp", "euc-jp"),
    ("shiftjis", "shift_jis"),
    ("cp936", "gbk"),
    ("euc-kr", "euc-kr"),
    ("big5-eten", "big5"),
]

WORDS = ["Grüße", "aus", "Köln,", "café", "crème", "à", "la", "carte", "—", "10", "€",
         "pro", "Stück.", "naïve", "façade", "Øresund", "señor", "déjà", "vu",
         "東京", "日本語", "中文", "한국어", "漢字", "文字"]

SCRIPT = r"""
use Encode ();
use Time::Precise ();
my ($name, $what, $file, $runs, $warmup) = @ARGV;
open(my $in, "<:raw", $file) or die "$file: $!";
my $data = do { local $/; <$in> };
close $in;
Encode::_utf8_on($data) if $what eq "encode";
for (1 .. $warmup) {
    my $out = $what eq "decode" ? Encode::decode($name, $data) : Encode::encode($name, $data);
}
my @times;
for (1 .. $runs) {
    my $t0 = Time::Precise::time();
    my $out = $what eq "decode" ? Encode::decode($name, $data) : Encode::encode($name, $data);
    my $t = Time::Precise::time() - $t0;
    die "empty result\n" unless length $out;
    push @times, $t;
}
print join(" ", map { sprintf "%.7f", $_ } @times), "\n";
"""


PY_SCRIPT = r"""
import sys, time
codec, what, path, runs, warmup = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
with open(path, "rb") as f:
    data = f.read()
if what == "encode":
    data = data.decode("utf-8")
convert = (lambda: data.decode(codec)) if what == "decode" else (lambda: data.encode(codec))
for _ in range(warmup):
    out = convert()
times = []
for _ in range(runs):
    t = time.perf_counter()
    out = convert()
    times.append(time.perf_counter() - t)
print(" ".join("%.7f" % t for t in times))
"""


def timed(command):
    """The round times a side's process prints."""
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return [float(t) for t in out.split()]


def best_median(times):
    return min(times), statistics.median(times)


def text_for(codec, chars):
    """Words of WORDS that the codec writes, repeated to `chars` characters."""
    def ok(w):
        if codec is None:
            return w.isascii()
        try:
            w.encode(codec)
            return True
        except UnicodeEncodeError:
            return False
    words = [w for w in WORDS if ok(w)]
    line = " ".join(words) + "\n"
    return (line * (chars // len(line) + 1))[:chars]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vesk", nargs="?", default="build-release/vesk")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--warmup", type=int, default=20)
    ap.add_argument("--chars", type=int, default=3000000)
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    only = set(a.only.split(",")) if a.only else None
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "conv.vk")
        with open(script, "w") as f:
            f.write(SCRIPT)
        py_script = os.path.join(tmp, "conv.py")
        with open(py_script, "w") as f:
            f.write(PY_SCRIPT)
        print(f"{a.chars} characters; milliseconds, best and median of {a.runs}"
              f" after {a.warmup} untimed")
        print(f"{'encoding':11} {'op':7} {'vesk':>8} {'python':>8} {'ratio':>6}"
              f"   {'vesk':>8} {'python':>8} {'ratio':>6}")
        print(f"{'':19} {'best':^24}   {'median':^24}")
        for name, codec in CASES:
            if only and name not in only:
                continue
            text = text_for(codec, a.chars)
            raw = text.encode(codec or "ascii")
            for op, payload in (("decode", raw), ("encode", text.encode("utf-8"))):
                path = os.path.join(tmp, f"{op}.bin")
                with open(path, "wb") as f:
                    f.write(payload)
                rounds = [str(a.runs), str(a.warmup)]
                vb, vm = best_median(timed([a.vesk, script, name, op, path] + rounds))
                pb, pm = best_median(timed([sys.executable, py_script, codec, op, path] + rounds))
                print(f"{name:11} {op:7} {vb * 1e3:8.3f} {pb * 1e3:8.3f} {vb / pb:6.2f}"
                      f"   {vm * 1e3:8.3f} {pm * 1e3:8.3f} {vm / pm:6.2f}", flush=True)


if __name__ == "__main__":
    main()
