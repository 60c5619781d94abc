#!/usr/bin/env python3
"""The Python package against the C interface on the same work, and random access through
VelorinthFile:
  python_vs_c.py --capi-bench BUILD/bench/capi_bench [--reps N] FILE [CHUNKED_FILE]
With PYTHONPATH naming the package (BUILD/python, or an installed site-packages). Prints the
medians of velorinth.compress/decompress (marked, default level) beside capi_bench oneshot's for
FILE, run one after the other in alternating rounds, and the ratio; with CHUNKED_FILE, 1 MiB read
from its middle through VelorinthFile.seek + read against reading the whole, and the chunks each
decoded. Prints figures only."""

import argparse
import re
import statistics
import subprocess
import time

import velorinth


def python_round(data):
    t0 = time.perf_counter()
    stream = velorinth.compress(data)
    t1 = time.perf_counter()
    back = velorinth.decompress(stream)
    t2 = time.perf_counter()
    assert back == data
    return t1 - t0, t2 - t1, len(stream)


def c_round(bench, path):
    out = subprocess.run([bench, "oneshot", path, "--reps", "1"], check=True,
                         capture_output=True, text=True).stdout
    m = re.search(r"compress ([0-9.]+) s, decompress ([0-9.]+) s", out)
    return float(m.group(1)), float(m.group(2))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--capi-bench", required=True)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("file")
    p.add_argument("chunked", nargs="?")
    a = p.parse_args()
    with open(a.file, "rb") as f:
        data = f.read()
    pc, pd, cc, cd = [], [], [], []
    size = 0
    for _ in range(a.reps):
        c, d, size = python_round(data)
        pc.append(c)
        pd.append(d)
        c, d = c_round(a.capi_bench, a.file)
        cc.append(c)
        cd.append(d)
    print("%s: %d -> %d bytes, medians of %d alternating rounds" % (a.file, len(data), size,
                                                                   a.reps))
    for name, py, c in (("compress", pc, cc), ("decompress", pd, cd)):
        mp, mc = statistics.median(py), statistics.median(c)
        print("  %-10s  Python %.3f s  C %.3f s  Python/C %.3f" % (name, mp, mc, mp / mc))
    if a.chunked:
        whole, middle, chunks = [], [], 0
        for _ in range(a.reps):
            with velorinth.open(a.chunked) as f:
                t0 = time.perf_counter()
                n = len(f.read())
                whole.append(time.perf_counter() - t0)
            with velorinth.open(a.chunked) as f:
                t0 = time.perf_counter()
                f.seek(n // 2 - (1 << 19))
                assert len(f.read(1 << 20)) == 1 << 20
                middle.append(time.perf_counter() - t0)
                chunks = f.chunks_decoded
        mw, mm = statistics.median(whole), statistics.median(middle)
        print("%s through VelorinthFile: whole %.1f ms; 1 MiB from the middle %.1f ms "
              "(%d chunks decoded) = %.3f of the whole" % (a.chunked, mw * 1e3, mm * 1e3, chunks,
                                                           mm / mw))


if __name__ == "__main__":
    main()
