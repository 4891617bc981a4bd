#!/usr/bin/env python3
"""Throughput of qvimage build and verify on images of 512 MiB of module
data against the plain tools over the same bytes: build against cat writing
the module bytes to one file and against md5sum of the image, verify
against md5sum of the image; for 8 modules of 64 MiB, one of 512 MiB and
64 of 8 MiB. qvimage hashes modules on all the processors it may run on
(the cores column; md5sum uses one). The two commands of a row run in
turn, A B A B ..., and the row reports medians of the wall times and the
median of the pairwise ratios.

Usage: image_bench.py QVIMAGE EXAMPLE_SRC WORK_DIR [RUNS]"""
import os
import statistics
import subprocess
import sys
import time


def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def pair(a, b, runs):
    timed(a), timed(b)   # warm the page cache
    ta, tb = [], []
    for _ in range(runs):
        ta.append(timed(a))
        tb.append(timed(b))
    return statistics.median(ta), statistics.median(tb), statistics.median(x / y for x, y in zip(ta, tb))


def main():
    qvimage, src, work = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    os.makedirs(work, exist_ok=True)
    cores = len(os.sched_getaffinity(0))
    for count, mib in ((8, 64), (1, 512), (64, 8)):
        scenario(qvimage, src, work, runs, count, mib, cores)


def scenario(qvimage, src, work, runs, count, mib, cores):
    mods = []
    for i in range(count):
        p = os.path.join(work, f"mod{mib}-{i}")
        if not os.path.exists(p) or os.path.getsize(p) != mib << 20:
            with open(p, "wb") as f:
                f.write(os.urandom(mib << 20))
        mods.append(p)
    image = os.path.join(work, f"img-{count}x{mib}.efi")
    build = [qvimage, "build", "--stub", os.path.join(src, "stub.efi"),
             "--kernel", os.path.join(src, "modules/orvane"), "--pager", os.path.join(src, "modules/vigil0"),
             "--roottask", os.path.join(src, "modules/rootsvc"),
             "--build-host", "bench", "--build-name", "bench", "--build-user", "bench", "-o", image]
    for m in mods:
        build += ["--module", m]
    subprocess.run(build, check=True, stdout=subprocess.DEVNULL)
    size = os.path.getsize(image)
    cat = ["sh", "-c", 'cat "$@" > "$0"', os.path.join(work, "cat.out")] + mods
    rows = [("qvimage build", "cat", *pair(build, cat, runs))] if count == 8 else []
    rows += [("qvimage verify", "md5sum", *pair([qvimage, "verify", image], ["md5sum", image], runs)),
             ("qvimage build", "md5sum", *pair(build, ["md5sum", image], runs))]
    for a, b, ta, tb, ratio in rows:
        print(f"{a} vs {b}|{count} x {mib} MiB ({size >> 20} MiB)|{cores}|{ta:.2f}|{tb:.2f}|{ratio:.2f}")
    for m in mods + [image, os.path.join(work, "cat.out")]:
        if os.path.exists(m):
            os.remove(m)


if __name__ == "__main__":
    main()
