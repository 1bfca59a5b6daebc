#!/usr/bin/python3
"""Decoding and encoding about 3 million characters through vesk's Encode
and through Python's codecs, on the same data, in one run.

The cases cover each kind of conversion Encode has: byte tables (cp1252,
iso-8859-1, ascii, an EBCDIC and a Symbol table), UTF-8, UTF-16 and
UTF-32, and the two-byte tables of the JP, CN, KR and TW libraries. The
text of a case is a mix of ASCII words, accented Latin letters, euro
signs and (for the two-byte tables) ideographs, kept to what the codec
can write. Both sides time the conversion in-process (vesk with
Time::Precise, after reading its input), RUNS rounds each; the figures
are the best round and the median one, in milliseconds, and vesk's over
Python's for both. Not a test: the figures depend on the machine's load;
compare lines of one run, and the medians when the best rounds differ by
less than the noise.

The first rounds of each side write pages the process has never touched
(a fresh vesk process for each case, against a Python process that has
converted these sizes already), which costs some milliseconds a round
until the allocator reuses freed buffers. --warmup N runs N untimed
rounds on both sides first, to time the conversions themselves.

    bench/encode_codecs.py [path/to/vesk] [--runs N] [--warmup N] [--chars N] [--only NAME,...]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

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


def timed(runs, warmup, f):
    for _ in range(warmup):
        f()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return times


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
    ap.add_argument("--warmup", type=int, default=0)
    ap.add_argument("--chars", type=int, default=3000000)
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    only = set(a.only.split(",")) if a.only else None
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "conv.vk")
        with open(script, "w") as f:
            f.write(SCRIPT)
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
                out = subprocess.run([a.vesk, script, name, op, path, str(a.runs), str(a.warmup)], check=True,
                                     capture_output=True, text=True).stdout
                vb, vm = best_median([float(t) for t in out.split()])
                if op == "decode":
                    pb, pm = best_median(timed(a.runs, a.warmup, lambda: raw.decode(codec)))
                else:
                    pb, pm = best_median(timed(a.runs, a.warmup, lambda: text.encode(codec)))
                print(f"{name:11} {op:7} {vb * 1e3:8.3f} {pb * 1e3:8.3f} {vb / pb:6.2f}"
                      f"   {vm * 1e3:8.3f} {pm * 1e3:8.3f} {vm / pm:6.2f}", flush=True)


if __name__ == "__main__":
    main()
