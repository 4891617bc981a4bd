#!/usr/bin/env python3
"""What measuring the boot into the TPM costs, side by side in one run.

qvsim rows: the S32G example image through the UEFI entry, without and with
the simulated firmware's TCG2 protocol (--tpm: three banks), counted by
callgrind from efi_main on and split like the whole-boot table
(callgrind_split.py); "loader's own work" is what the measuring adds to the
loader, the simulated firmware's hashing is in "simulated machine".

QEMU rows: the example boot of `make run` (test kernel, root pager, root
task, two modules) with `qvimage run`, without and with `--tpm` (swtpm
started, attached and stopped by the tool), under AAVMF and U-Boot's UEFI.
The two runs go in turn, A B A B ..., after one untimed boot of each;
each boot is timed as its console lines arrive: up to the loader's first
line (firmware start, and its measuring of the EFI file), the loader's part
up to its last line before the jump (where the measuring lies), and the
whole run (swtpm's start and stop included). Rows give the medians and the
medians of the pairwise ratios to the run without the TPM. Both images end in the test kernel's PASS; the TPM image's
kernel also checks the event log it receives (-tk_tcglog), so a row can only
come from a boot that was measured.

Usage: measured_boot_bench.py qvsim HOST_BUILD WORK_DIR
         -> "run|total|sim|own|own/without" lines
       measured_boot_bench.py qemu HOST_BUILD QEMU_BUILD WORK_DIR [PAIRS]
         -> "firmware|run|to loader s|loader s|whole s|loader/without|whole/without" lines"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def qvsim_rows(host, work):
    backend = os.path.join(host, "tools/libexec/qvboot/qvsim-s32g")
    image = os.path.join(host, "example/example.efi")
    rows = []
    for name, extra in (("uefi/example", []), ("uefi/example --tpm", ["--tpm"])):
        tag = name.replace("/", "-").replace(" ", "")
        out, report = os.path.join(work, tag + ".callgrind"), os.path.join(work, tag + ".json")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        "--toggle-collect=efi_main(void*, void*)", backend, image, "--quiet", *extra,
                        "--report", report], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(report) as f:
            end = json.load(f)["end"]
        if end != "kernel":
            sys.exit(f"measured_boot_bench: {name} ended in {end}, not in the kernel")
        split = subprocess.run([sys.executable, os.path.join(HERE, "callgrind_split.py"), out], check=True,
                               capture_output=True, text=True).stdout.split()
        total, _copy, sim, own = (int(x) for x in split)
        rows.append((name, total, sim, own))
    base = rows[0][3]
    for name, total, sim, own in rows:
        print(f"{name}|{total}|{sim}|{own}|{own / base:.3f}")


def build_image(host, qbuild, out, tpm):
    mods = os.path.join(qbuild, "testkernel/modules")
    kernel_opts = "-tk_ram=0x40000000:0x40000000 " + ("-tk_mods=6 -tk_tcglog" if tpm else "-tk_mods=5")
    subprocess.run([os.path.join(host, "tools/qvimage/qvimage"), "build", "--stub", os.path.join(qbuild, "qvboot.efi"),
                    "-o", out, "--platform", "qemu-virt",
                    "--build-host", "bench", "--build-name", "bench", "--build-user", "bench",
                    "--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000",
                    "--kernel", os.path.join(mods, "testkernel"), "--cmdline", "testkernel -serial_esc " + kernel_opts,
                    "--pager", os.path.join(mods, "rootpager"),
                    "--roottask", os.path.join(mods, "roottask"), "--cmdline", "roottask rom/tkdata rom/tkblob",
                    "--module", os.path.join(mods, "tkdata"), "--name", "rom/tkdata",
                    "--module", os.path.join(mods, "tkblob"), "--name", "rom/tkblob"],
                   check=True, stdout=subprocess.DEVNULL)


# The loader's first console line and its last before the jump.
LOADER_FIRST = b"Qv::Bootstrap"
LOADER_LAST = b"  Starting kernel "


def boot(qvimage, image, firmware, tpm, log):
    """One boot; wall seconds (up to the loader's first line, the loader's
    part up to its last line, the whole run), taken as the console lines
    arrive."""
    cmd = [qvimage, "run", image, "--firmware", firmware, "--timeout", "180"] + (["--tpm"] if tpm else [])
    t0 = time.perf_counter()
    first = last = None
    console = b""
    with subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as p:
        for line in p.stdout:
            now = time.perf_counter()
            if first is None and LOADER_FIRST in line:
                first = now
            if LOADER_LAST in line:
                last = now
            console += line.replace(b"\r", b"")
        rc = p.wait()
    took = time.perf_counter() - t0
    with open(log, "wb") as f:
        f.write(console)
    if rc != 0 or b"\ntestkernel: PASS" not in console or first is None or last is None:
        sys.exit(f"measured_boot_bench: {firmware}{' --tpm' if tpm else ''}: status {rc}, no PASS (see {log})")
    return first - t0, last - first, took


def paired_boots(qvimage, images, firmware, tpm, work, pairs):
    """images[False] (A) and images[True] (B), tpm[...] saying which gets a
    TPM: one untimed boot of each, then `pairs` pairs A B A B ...; per
    image (A, then B) its medians of the three times of boot() and the
    medians of the pairwise ratios B / A of the last two (A's are 1)."""
    runs = {False: [], True: []}
    for b in (False, True):
        boot(qvimage, images[b], firmware, tpm[b], os.path.join(work, f"{firmware}-{b}.console"))
    for _ in range(pairs):
        for b in (False, True):
            runs[b].append(boot(qvimage, images[b], firmware, tpm[b], os.path.join(work, f"{firmware}-{b}.console")))
    for b in (False, True):
        med = [statistics.median(r[i] for r in runs[b]) for i in range(3)]
        ratio = [statistics.median(y[i] / x[i] for x, y in zip(runs[False], runs[b])) for i in (1, 2)]
        yield b, med, ratio


def qemu_rows(host, qbuild, work, pairs):
    missing = [t for t in ("qemu-system-aarch64", "swtpm") if not shutil.which(t)]
    if missing:
        print(f"skipped: no {', '.join(missing)} (scripts/install-deps.sh)||||||")
        return
    qvimage = os.path.join(host, "tools/qvimage/qvimage")
    images = {}
    for tpm in (False, True):
        images[tpm] = os.path.join(work, "example-tpm.efi" if tpm else "example.efi")
        build_image(host, qbuild, images[tpm], tpm)
    for firmware in ("aavmf", "uboot"):
        for tpm, med, ratio in paired_boots(qvimage, images, firmware, {False: False, True: True}, work, pairs):
            print(f"{firmware}|{'with' if tpm else 'without'} TPM|{med[0]:.2f}|{med[1]:.3f}|{med[2]:.2f}|"
                  f"{ratio[0]:.2f}|{ratio[1]:.3f}")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "qvsim":
        host, work = (os.path.abspath(a) for a in sys.argv[2:4])
        os.makedirs(work, exist_ok=True)
        qvsim_rows(host, work)
    elif len(sys.argv) >= 5 and sys.argv[1] == "qemu":
        host, qbuild, work = (os.path.abspath(a) for a in sys.argv[2:5])
        os.makedirs(work, exist_ok=True)
        qemu_rows(host, qbuild, work, int(sys.argv[5]) if len(sys.argv) > 5 else 3)
    else:
        sys.exit(__doc__.split("Usage: ")[1])


if __name__ == "__main__":
    main()
