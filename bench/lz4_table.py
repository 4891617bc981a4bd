#!/usr/bin/env python3
"""AArch64 instructions per decoded byte of the loader's LZ4 decoder
against liblz4's frame decoder (LZ4F_decompress, Debian's arm64 build),
both decoding the same frames into the same page-aligned destination,
counted exactly under qemu-aarch64 (a Cortex-A53) with the insn_count
plugin. The loader's decoder runs as the loader runs it: built with the
target's flags, the pair engine selected. Each figure is the difference of
a run with 1 and one with 3 decodes, halved, so start-up and reading the
file drop out.

    lz4_table.py LZ4_COUNT_BINARY PLUGIN QVIMAGE WORK_DIR NAME=FILE...

Each FILE is compressed by `qvimage build --compress lz4` (level 9) into a
payload, and its frame taken out again with `qvimage extract --raw`: the
frames are the ones a boot image holds.
"""
import os
import shutil
import subprocess
import sys

GOAL = 1.2


def count(binary, plugin, work, decoder, frame, size, repeats):
    out = os.path.join(work, "count.txt")
    subprocess.run(["qemu-aarch64", "-cpu", "cortex-a53", "-L", "/usr/aarch64-linux-gnu",
                    "-plugin", f"{plugin},out={out}", binary, decoder, frame, str(size), str(repeats)],
                   check=True)
    return int(open(out).read().split()[1])


def frame_of(qvimage, work, name, path):
    payload, out = os.path.join(work, name + ".bin"), os.path.join(work, name + ".x")
    subprocess.run([qvimage, "build", "--payload-only", "--no-board-checks", "--compress", "lz4", "-o", payload,
                    "--kernel", path, "--name", "m"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run([qvimage, "extract", "--raw", payload, "-o", out], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "m")


def main():
    binary, plugin, qvimage, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    print("| module | size | stored | ratio | loader insn/B | liblz4 insn/B | loader / liblz4 | goal |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for arg in sys.argv[5:]:
        name, path = arg.split("=", 1)
        frame = frame_of(qvimage, work, name.replace(" ", "-"), path)
        size, stored = os.path.getsize(path), os.path.getsize(frame)
        per = {}
        for d in ("loader", "liblz4"):
            a = count(binary, plugin, work, d, frame, size, 1)
            b = count(binary, plugin, work, d, frame, size, 3)
            per[d] = (b - a) / 2 / size
        ratio = per["loader"] / per["liblz4"]
        verdict = f"<= {GOAL}: {'met' if ratio <= GOAL else 'NOT met'}"
        print(f"| {name} | {size} | {stored} | {stored / size:.2f} | {per['loader']:.3f} | {per['liblz4']:.3f} "
              f"| {ratio:.2f} | {verdict} |")


if __name__ == "__main__":
    main()
