#!/usr/bin/env python3
"""Times vesk's digests, compression and Base64 against Python's on 100 MB.

usage: bench/codecs.py build-release/vesk [megabytes]

The same work on both sides: SHA-1, SHA-256, SHA-512 and MD5 digests
(hashlib), zlib deflate at level 6 and inflate (zlib), bzip2 at block size
9 and its decompression (bz2), and Base64 with 76-character lines (base64).
Times are processor time (user and system), which other work on a shared
machine disturbs less than the clock, taken in-process on both sides:
bench/codecs.vk runs each operation in vesk. Each figure is the best of a
few runs of the operation on all the data (vesk's clock counts in
hundredths of a second). The last column is vesk's time over Python's.
"""
import base64
import bz2
import hashlib
import os
import subprocess
import sys
import tempfile
import time
import zlib

REPEATS = 5


def make_data(size):
    """Text-like data that compresses about as well as source code."""
    words = [b"alpha", b"beta", b"gamma", b"delta", b"vesk", b"stream", b"buffer",
             b"window", b"digest", b"block", b"0123456789", b"\t", b"\n", b"  "]
    state = 12345
    out = bytearray()
    while len(out) < size:
        state = (state * 1103515245 + 12345) & 0x7fffffff
        out += words[state % len(words)]
        if state & 0x100:
            out += bytes([32 + (state >> 8) % 90])
    return bytes(out[:size])


def deflate_all(data):
    """A whole zlib stream, flushed at the end as the vesk side does."""
    co = zlib.compressobj(6, zlib.DEFLATED, 15, 8)
    return co.compress(data) + co.flush()


def python_best(fn):
    best = None
    for _ in range(REPEATS):
        t = time.process_time()
        fn()
        t = time.process_time() - t
        best = t if best is None or t < best else best
    return best


def vesk_best(vesk, script, op, path):
    out = subprocess.run([vesk, script, op, path, str(REPEATS)], check=True,
                         capture_output=True, text=True).stdout
    return max(float(out.split()[0]), 0.01)


def main():
    vesk = os.path.abspath(sys.argv[1])
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "codecs.vk")
    data = make_data(mb * 1000 * 1000)
    zdata = deflate_all(data)
    bzdata = bz2.compress(data, 9)
    b64data = base64.encodebytes(data)
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for name, content in (("raw", data), ("z", zdata), ("bz2", bzdata), ("b64", b64data)):
            files[name] = os.path.join(tmp, name)
            with open(files[name], "wb") as f:
                f.write(content)
        cases = [
            ("sha1", "raw", lambda: hashlib.sha1(data).hexdigest()),
            ("sha256", "raw", lambda: hashlib.sha256(data).hexdigest()),
            ("sha512", "raw", lambda: hashlib.sha512(data).hexdigest()),
            ("md5", "raw", lambda: hashlib.md5(data).hexdigest()),
            ("deflate", "raw", lambda: deflate_all(data)),
            ("inflate", "z", lambda: zlib.decompress(zdata)),
            ("bzip2", "raw", lambda: bz2.compress(data, 9)),
            ("bunzip2", "bz2", lambda: bz2.decompress(bzdata)),
            ("b64encode", "raw", lambda: base64.encodebytes(data)),
            ("b64decode", "b64", lambda: base64.decodebytes(b64data)),
        ]
        print(f"{mb} MB; processor seconds, best of {REPEATS}")
        print(f"{'operation':<10} {'python':>8} {'vesk':>8} {'ratio':>6}")
        for op, source, fn in cases:
            py = python_best(fn)
            vk = vesk_best(vesk, script, op, files[source])
            print(f"{op:<10} {py:8.3f} {vk:8.3f} {vk / py:6.2f}", flush=True)


if __name__ == "__main__":
    main()
