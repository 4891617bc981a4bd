#!/usr/bin/env python3
"""AArch64 instructions per byte and bytes per load/store of the copy and
fill engines against the C library's AArch64 routines, counted exactly
under qemu-aarch64 (a Cortex-A53) with the insn_count plugin.

    insn_table.py COPY_COUNT_BINARY PLUGIN WORK_DIR

Each figure is the difference of two runs (a few and many repeats of one
call), so start-up and the calling loop drop out. Bytes per load/store:
bytes read plus bytes written per load or store instruction (DC ZVA counts
as a store), so 32 is the limit of ldp/stp of q registers.
"""
import os
import subprocess
import sys

SIZE = 64 << 10
# case, goal on the pair engine's insn/B (None: no goal of its own), what the goal says
CASES = [
    ("copy/aligned", 0.07),
    ("copy/misaligned", 0.07),
    ("segment/misaligned", 0.07),
    ("memmove/backward/aligned", 0.07),
    ("memmove/backward/misaligned", 0.07),
    ("memmove/forward/aligned", 0.07),
    ("fill/zero", 0.02),
    ("fill/byte", None),
]
ENGINES = ("pair", "word", "libc")


def count(binary, plugin, work, engine, case, size, repeats):
    out = os.path.join(work, "count.txt")
    subprocess.run(["qemu-aarch64", "-cpu", "cortex-a53", "-L", "/usr/aarch64-linux-gnu",
                    "-plugin", f"{plugin},out={out}", binary, engine, case, str(size), str(repeats)],
                   check=True)
    f = open(out).read().split()
    return int(f[1]), int(f[3]), int(f[5])   # insns, loads/stores, DC ZVA


def per_call(binary, plugin, work, engine, case, size, few, many):
    a = count(binary, plugin, work, engine, case, size, few)
    b = count(binary, plugin, work, engine, case, size, many)
    return tuple((y - x) / (many - few) for x, y in zip(a, b))


def main():
    binary, plugin, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    print("| case (64 KiB) | pair insn/B | word insn/B | C library insn/B | pair B per ld/st | C library B per ld/st | goal (pair) |")
    print("|---|---:|---:|---:|---:|---:|---|")
    rows = {}
    for case, goal in CASES:
        figs = {}
        for e in ENGINES:
            insns, mem, zva = per_call(binary, plugin, work, e, case, SIZE, 2, 10)
            moved = SIZE if case.startswith("fill") else 2 * SIZE
            figs[e] = (insns / SIZE, moved / (mem + zva))
        rows[case] = figs
        if goal is None:
            verdict = ""
        else:
            verdict = f"<= {goal}: {'met' if figs['pair'][0] <= goal else 'NOT met'}"
        print(f"| {case} | {figs['pair'][0]:.4f} | {figs['word'][0]:.4f} | {figs['libc'][0]:.4f} "
              f"| {figs['pair'][1]:.1f} | {figs['libc'][1]:.1f} | {verdict} |")
    back, fwd = rows["memmove/backward/aligned"]["pair"][0], rows["memmove/forward/aligned"]["pair"][0]
    seg, cpy = rows["segment/misaligned"]["pair"][0], rows["copy/misaligned"]["pair"][0]
    print()
    print(f"Backward move against forward (pair): {back:.4f} against {fwd:.4f} insn/B "
          f"({'equal: met' if abs(back - fwd) < 0.0005 else 'NOT met'}); segment copy against memcpy, "
          f"misaligned: {seg:.4f} against {cpy:.4f} ({'equal: met' if abs(seg - cpy) < 0.0005 else 'NOT met'}).")
    gib = 1 << 30
    print()
    print("| 1 GiB fill, one call | pair insns | word insns | C library insns | pair DC ZVA + stores |")
    print("|---|---:|---:|---:|---:|")
    for case in ("fill/zero", "fill/byte"):
        f = {e: per_call(binary, plugin, work, e, case, gib, 0, 1) for e in ENGINES}
        print(f"| {case} | {f['pair'][0] / 1e6:.1f} M | {f['word'][0] / 1e6:.1f} M | {f['libc'][0] / 1e6:.1f} M "
              f"| {(f['pair'][1] + f['pair'][2]) / 1e6:.1f} M |")


if __name__ == "__main__":
    main()
