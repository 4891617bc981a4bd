#!/usr/bin/env python3
"""Compressed modules against the same system stored as it is, side by side.

sizes rows: the example systems built twice, plain and with `qvimage build
--compress lz4` (the QEMU example of `make run`, on the qemu-virt stub; the
S32G example of qvexample, on its placeholder stub): the image files'
sizes and their ratio, and the modules' bytes alone.

QEMU rows: the example boot of `make run` under AAVMF and U-Boot's UEFI
with `qvimage run`, the plain and the compressed image in turn, A B A B
..., after one untimed boot of each; each boot timed as its console lines
arrive (measured_boot_bench.py's paired boots): up to the loader's first line (the
firmware loads the file from its FAT drive and starts it), the loader's
part up to its last line before the jump (where the compressed image
decodes instead of moving), and the whole run. Rows give the medians and
the medians of the pairwise ratios compressed / plain. Both images end in
the test kernel's PASS.

Usage: compressed_bench.py sizes HOST_BUILD QEMU_BUILD WORK_DIR
         -> "image|plain bytes|compressed bytes|compressed/plain|modules plain|modules stored" lines
       compressed_bench.py qemu HOST_BUILD QEMU_BUILD WORK_DIR [PAIRS]
         -> "firmware|image|to loader s|loader s|whole s|loader/plain|whole/plain" lines"""
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from measured_boot_bench import paired_boots  # noqa: E402


def qemu_example(host, qbuild, out, compress):
    env = dict(os.environ, QV_HOST_BUILD=host, QV_QEMU_BUILD=qbuild, SOURCE_DATE_EPOCH="1700000000")
    subprocess.run([os.path.join(ROOT, "scripts/qemu-example-image.sh"), out] +
                   (["--compress", "lz4"] if compress else []), check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def s32g_example(host, out, compress):
    src = os.path.join(host, "example/src")
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    subprocess.run([os.path.join(host, "tools/qvimage/qvimage"), "build", "--manifest",
                    os.path.join(src, "manifest.toml"), "-o", out] + (["--compress", "lz4"] if compress else []),
                   check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def module_bytes(host, image):
    out = subprocess.run([os.path.join(host, "tools/qvimage/qvimage"), "inspect", "--json", image], check=True,
                         capture_output=True, text=True).stdout
    mods = json.loads(out)["modules"]
    return sum(m["uncompressed_size"] for m in mods), sum(m["size"] for m in mods)


def size_rows(host, qbuild, work):
    for name, build in (("QEMU example (make run)", lambda o, c: qemu_example(host, qbuild, o, c)),
                        ("S32G example (qvexample)", lambda o, c: s32g_example(host, o, c))):
        files = {}
        for compress in (False, True):
            files[compress] = os.path.join(work, name.split()[0] + ("-lz4" if compress else "") + ".efi")
            build(files[compress], compress)
        plain, packed = (os.path.getsize(files[c]) for c in (False, True))
        mods, stored = module_bytes(host, files[True])
        print(f"{name}|{plain}|{packed}|{packed / plain:.2f}|{mods}|{stored} ({stored / mods:.2f})")


def qemu_rows(host, qbuild, work, pairs):
    if not shutil.which("qemu-system-aarch64"):
        print("skipped: no qemu-system-aarch64 (scripts/install-deps.sh)||||||")
        return
    qvimage = os.path.join(host, "tools/qvimage/qvimage")
    images = {}
    for compress in (False, True):
        images[compress] = os.path.join(work, "example-lz4.efi" if compress else "example.efi")
        qemu_example(host, qbuild, images[compress], compress)
    for firmware in ("aavmf", "uboot"):
        for compress, med, ratio in paired_boots(qvimage, images, firmware, {False: False, True: False}, work, pairs):
            print(f"{firmware}|{'compressed' if compress else 'plain'}|{med[0]:.2f}|{med[1]:.3f}|{med[2]:.2f}|"
                  f"{ratio[0]:.2f}|{ratio[1]:.3f}")


def main():
    if len(sys.argv) >= 5 and sys.argv[1] in ("sizes", "qemu"):
        host, qbuild, work = (os.path.abspath(a) for a in sys.argv[2:5])
        os.makedirs(work, exist_ok=True)
        if sys.argv[1] == "sizes":
            size_rows(host, qbuild, work)
        else:
            qemu_rows(host, qbuild, work, int(sys.argv[5]) if len(sys.argv) > 5 else 3)
    else:
        sys.exit(__doc__.split("Usage: ")[1])


if __name__ == "__main__":
    main()
