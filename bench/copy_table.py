#!/usr/bin/env python3
"""Prints the copy benchmark's JSON output as one row per case and size:
the loader's (as this build selects its engine), the target's word engine's
and the host library's bytes per second (medians of the repetitions where
there are several) and the ratios to the host library."""
import json
import statistics
import sys


def rows(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"])
        case, side, size = name.rsplit("/", 2)
        runs.setdefault((case, int(size)), {}).setdefault(side, []).append(b["bytes_per_second"])
    order = ["memcpy/aligned", "memcpy/misaligned", "memmove/down/aligned", "memmove/down/misaligned",
             "memmove/up/aligned", "memmove/up/misaligned", "memset/aligned", "memset/misaligned",
             "segment/aligned"]
    key = lambda k: (order.index(k[0]) if k[0] in order else len(order), k[0], k[1])
    for (case, size), sides in sorted(runs.items(), key=lambda kv: key(kv[0])):
        ours = statistics.median(sides["loader"])
        word = statistics.median(sides["word"]) if "word" in sides else float("nan")
        host = statistics.median(sides["host"])
        yield case, size, ours, word, host


def size_text(n):
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB"


def main():
    print(f"| {'case':<24} | {'size':>7} | {'loader GB/s':>11} | {'host GB/s':>9} | {'ratio':>5} "
          f"| {'word engine GB/s':>16} | {'ratio':>5} |")
    print(f"|{'-' * 26}|{'-' * 9}|{'-' * 13}|{'-' * 11}|{'-' * 7}|{'-' * 18}|{'-' * 7}|")
    for case, size, ours, word, host in rows(sys.argv[1]):
        print(f"| {case:<24} | {size_text(size):>7} | {ours / 1e9:>11.1f} | {host / 1e9:>9.1f} | {ours / host:>5.2f} "
              f"| {word / 1e9:>16.1f} | {word / host:>5.2f} |")


if __name__ == "__main__":
    main()
