#!/usr/bin/env python3
"""Fails if an #include points up a layer.

The layers, bottom to top (README, "Layout"); a file may include its own
layer and the layers below it:

  0 libc/       the C subset, the fatal/assert facility
  1 formats/    boundary formats
    boards/     the boards' descriptions (plain constants; they may name a
                format's constants)
  2 port/       the seams (port/*.h) and both sides of them
  3 drivers/    console devices, the UEFI layer
  4 loader/     the boot sequence, the platform interface, arch-arm64/
  5 platform/   the platforms
  6 tools/, testkernel/
  7 tests/, bench/

A quoted include is resolved against the repository root, libc/include
and the including file's folder; one that resolves nowhere is reported
too (a stale path). Angle-bracket includes are outside the tree.

Usage: check_layers.py [ROOT]   (default: the repository holding this script)
"""
import os
import re
import sys

LAYERS = [("libc", 0), ("formats", 1), ("boards", 1), ("port", 2), ("drivers", 3), ("loader", 4),
          ("platform", 5), ("tools", 6), ("testkernel", 6), ("tests", 7), ("bench", 7)]
RANK = dict(LAYERS)
SOURCES = (".c", ".cpp", ".h", ".S")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# The check's own fixture tree (a tree of its own, checked on its own).
SKIP = "tests/layers/"


def layer_of(rel):
    top = rel.split("/", 1)[0]
    return top if top in RANK else None


def resolve(root, src_rel, name):
    for base in (root, os.path.join(root, "libc", "include"),
                 os.path.dirname(os.path.join(root, src_rel))):
        p = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(p):
            return os.path.relpath(p, root)
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    faults = []
    for top, _ in LAYERS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if not f.endswith(SOURCES):
                    continue
                src = os.path.relpath(os.path.join(dirpath, f), root)
                if src.startswith(SKIP):
                    continue
                with open(os.path.join(root, src), encoding="utf-8", errors="replace") as fh:
                    for n, line in enumerate(fh, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(root, src, m.group(1))
                        if target is None:
                            faults.append(f"{src}:{n}: \"{m.group(1)}\" is no file of the tree")
                            continue
                        tl = layer_of(target)
                        if tl is None or RANK[tl] <= RANK[top]:
                            continue
                        faults.append(f"{src}:{n}: {top}/ (layer {RANK[top]}) includes "
                                      f"{target} ({tl}/, layer {RANK[tl]})")
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) point up a layer or nowhere")
        return 1
    print("layers: no include points up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
