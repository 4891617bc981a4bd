#!/usr/bin/env python3
"""Boots qvboot images through LAVA's own dispatcher (`lava-run`, no server)
on the QEMU device of lava/devices/, with jobs written by lava/make-job, and
checks the collected results.

    tests/lava/run.py [-j JOBS] [CASE...]      default: every case

Cases (the jobs run side by side, each in its own folders):
  uefi           the image on an ESP under AAVMF: every loader step and
                 every check a passing case, one case per check line of
                 the console, the verdict passing, the job Complete
  uefi-lab       uefi on the device a lab's server renders from lava-server's
                 stock qemu device type with the job's context
                 (lava/devices/qemu-arm64-01.jinja2)
  direct         the same through the direct entry (QEMU's -kernel, the
                 device tree in x0)
  failing-check  the kernel is told to expect one module too many: that
                 check alone a failing case, the verdict failing, the job
                 still Complete
  restart-path   a kernel that needs EL2 at EL1: the loader refuses it and
                 waits for a key; the fail-fast step ends the job at once,
                 Incomplete, with its message and no check cases
  kernel-refused a kernel whose info page has another version word: the
                 job ends Incomplete at the loader's panic, the error naming
                 it and what a kernel must contain
  uboot          the image on an ESP under U-Boot (-bios), as uefi; only
                 where U-Boot for QEMU is installed (u-boot-qemu)
  s32g-tftp      an S32G image's job for the S32G274A-RDB2 by TFTP, against
                 the lab's device dictionary of lava/devices/ rendered with
                 lava-server's templates: valid (lava/validate), its pipeline
                 the TFTP deploy, U-Boot's commands and the three tests
  s32g-sd        the same with the SD-card mux (flasher) deploy
  s32g-mismatch  a QEMU job against the board's device: not valid, refused
                 because no boot method fits (not because validation broke)
  make-job-errors  lava/make-job refuses what would make a broken job: an
                 image without the arm64 header for the direct entry, a file
                 that is no boot image, a missing file, options of the
                 other device, an image of the other platform; status 2 and
                 the reason
  s32g-image     the image of the board's jobs (the S32G loader and the S32G
                 build of the test kernel) in qvsim's S32G: the loader
                 enters the kernel at its link address

One line per case, then "N passed, N failed". Logs and jobs of failed cases
are kept in build/lava-artifacts/ (QV_LAVA_ARTIFACTS overrides). Build trees:
QV_QEMU_BUILD (default build/qemu-virt), QV_HOST_BUILD (default build/host).
Skipped, with a message and status 0, where lava-run is not installed or
cannot run (it needs root).
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import yaml

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
QBUILD = os.environ.get("QV_QEMU_BUILD", os.path.join(ROOT, "build", "qemu-virt"))
HBUILD = os.environ.get("QV_HOST_BUILD", os.path.join(ROOT, "build", "host"))
ARTIFACTS = os.environ.get("QV_LAVA_ARTIFACTS", os.path.join(ROOT, "build", "lava-artifacts"))
QVIMAGE = os.path.join(HBUILD, "tools", "qvimage", "qvimage")
STUB = os.path.join(QBUILD, "qvboot.efi")
MODS = os.path.join(QBUILD, "testkernel", "modules")
DEVICE = os.path.join(ROOT, "lava", "devices", "qemu-arm64.yaml")
MAKE_JOB = os.path.join(ROOT, "lava", "make-job")
RESULTS = os.path.join(ROOT, "lava", "results")
UBOOT_BIOS = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
S32G_BUILD = os.environ.get("QV_S32G_BUILD", os.path.join(ROOT, "build", "s32g"))
BOARD_DICTIONARY = os.path.join(ROOT, "lava", "devices", "s32g274a-rdb2-01.jinja2")
BOARD_TESTS = ["lava-test-interactive-retry", "lava-test-monitor-retry", "lava-test-interactive-retry"]

RAM = "-tk_ram=0x40000000:0x40000000"
LOADER_STEPS = ["modules-moved", "kernel-loaded", "kernel-starting", "kernel-started"]

# name: how the image is built and booted, and what the results must show.
CASES = {
    "uefi": dict(firmware="aavmf", kernel="testkernel", loader="-mem=1G@0x40000000",
                 kopts=RAM + " -tk_mods=4 -tk_el=1", verdict="pass"),
    "uefi-lab": dict(firmware="aavmf", kernel="testkernel", loader="-mem=1G@0x40000000",
                     kopts=RAM + " -tk_mods=4 -tk_el=1", verdict="pass",
                     lab_device=os.path.join(ROOT, "lava", "devices", "qemu-arm64-01.jinja2")),
    "direct": dict(firmware="none", kernel="testkernel", loader="",
                   kopts=RAM + " -tk_fdt -tk_release=0 -tk_el=1", verdict="pass"),
    "failing-check": dict(firmware="aavmf", kernel="testkernel", loader="-mem=1G@0x40000000",
                          kopts=RAM + " -tk_mods=5", verdict="fail", failing={"mbi_entries"}),
    "restart-path": dict(firmware="aavmf", kernel="testkernel-hyp", loader="-mem=1G@0x40000000",
                         kopts=RAM, incomplete="the loader stopped on its restart path"),
    "kernel-refused": dict(firmware="aavmf", kernel="testkernel", loader="-mem=1G@0x40000000", kopts=RAM,
                           other_version=True,
                           incomplete="the loader stopped: cannot load kernels other than Orvane -- What a kernel "
                                      "must contain: docs/kernel-handoff.md in qvboot's source tree."),
    "uboot": dict(firmware="uboot", kernel="testkernel", loader="-mem=1G@0x40000000",
                   kopts=RAM + " -tk_mods=4", verdict="pass", needs=UBOOT_BIOS),
    "s32g-tftp": dict(board="tftp", valid=True, pipeline=["tftp-deploy", "uboot-action"] + BOARD_TESTS),
    "s32g-sd": dict(board="sd", valid=True, pipeline=["deploy-flasher-retry", "uboot-action"] + BOARD_TESTS),
    "s32g-mismatch": dict(board="qemu", valid=False,
                          refusal="None of the boot strategies accepted your boot parameters"),
    "s32g-image": dict(board="sim"),
    "make-job-errors": dict(errors=[
        (["{efi}", "--device", "qemu", "--firmware", "none"], "has no arm64 image header"),
        (["{data}", "--device", "qemu"], "is no boot image"),
        (["{dir}/missing.efi", "--device", "qemu"], "no such file"),
        (["{efi}", "--device", "qemu", "--deploy", "sd"], "--deploy goes with --device s32g274a-rdb2"),
        (["{efi}", "--device", "s32g274a-rdb2", "--firmware", "uboot"], "--firmware goes with --device qemu"),
        (["{efi}", "--device", "s32g274a-rdb2"], "is built for platform qemu-virt; --device s32g274a-rdb2 needs s32g"),
        (["{board}", "--device", "qemu"], "is built for platform s32g; --device qemu needs qemu-virt"),
        (["{efi}", "--device", "qemu", "-o", "{dir}/a b/job.yaml"], "needs a path without blanks"),
    ]),
}


class CaseFailed(Exception):
    pass


def other_version_kernel(src, dst):
    """A copy of the kernel whose info page (program header type 0x10) has
    another version word: byte 0x0b is 0x88, not 0x87."""
    data = bytearray(open(src, "rb").read())
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        p_type, _, p_offset = struct.unpack_from("<IIQ", data, phoff + i * phentsize)
        if p_type == 0x10:
            data[p_offset + 0x0b] = 0x88
            open(dst, "wb").write(data)
            return dst
    raise CaseFailed("%s has no info-page header" % src)


def build_image(case, d, out):
    kernel = os.path.join(MODS, case["kernel"])
    if case.get("other_version"):
        kernel = other_version_kernel(kernel, os.path.join(d, case["kernel"]))
    args = [QVIMAGE, "build", "--stub", STUB, "-o", out, "--platform", "qemu-virt",
            "--build-host", "ci", "--build-name", "ci", "--build-user", "ci",
            "--loader-cmdline", ("bootstrap -modaddr 0x01100000 " + case["loader"]).strip(),
            "--kernel", kernel,
            "--cmdline", "%s -serial_esc %s" % (case["kernel"], case["kopts"]),
            "--pager", os.path.join(MODS, "rootpager"), "--roottask", os.path.join(MODS, "roottask"),
            "--cmdline", "roottask rom/tkdata", "--module", os.path.join(MODS, "tkdata")]
    if case["firmware"] == "none":
        args += ["--format", "arm64-image"]
    r = subprocess.run(args, cwd=d, capture_output=True, text=True)
    if r.returncode:
        raise CaseFailed("qvimage build failed: " + (r.stderr or r.stdout).strip().splitlines()[-1])


def console_checks(log):
    """The test kernel's check lines as LAVA received them: [(id, ok)], and
    the count the verdict line names. The console's lines are logged as
    "target" while a test reads them, as "feedback" once the tests are done."""
    checks, verdict_count = [], None
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            if '"lvl": "target"' not in line and '"lvl": "feedback"' not in line:
                continue
            msg = yaml.safe_load(line).get("msg")
            if not isinstance(msg, str):
                continue
            m = re.match(r"testkernel: (ok  |FAIL) \[([a-z0-9_]+)\] ", msg)
            if m:
                checks.append((m.group(2), m.group(1) == "ok  "))
            m = re.match(r"testkernel: (?:PASS \((\d+) checks\)|FAIL \(\d+ of (\d+) checks failed\))", msg)
            if m:
                verdict_count = int(m.group(1) or m.group(2))
    return checks, verdict_count


def s32g_image(d, name="image.efi"):
    """The image a board's job deploys: the S32G loader with the S32G build of
    the test kernel, RAM given as the board's first 2 GiB."""
    out = os.path.join(d, name)
    mods = os.path.join(S32G_BUILD, "testkernel", "modules")
    r = subprocess.run([QVIMAGE, "build", "--stub", os.path.join(S32G_BUILD, "qvboot.efi"), "-o", out,
                        "--platform", "s32g", "--build-host", "ci", "--build-name", "ci", "--build-user", "ci",
                        "--loader-cmdline", "bootstrap -mem=2G@0x80000000",
                        "--kernel", os.path.join(mods, "testkernel-s32g"),
                        "--cmdline", "testkernel-s32g -tk_ram=0x80000000:0x80000000 -tk_mods=4 -tk_reset",
                        "--pager", os.path.join(mods, "rootpager-s32g"),
                        "--roottask", os.path.join(mods, "roottask-s32g"), "--cmdline", "roottask-s32g rom/tkdata",
                        "--module", os.path.join(mods, "tkdata")], capture_output=True, text=True)
    if r.returncode:
        raise CaseFailed("qvimage build failed: " + (r.stderr or r.stdout).strip().splitlines()[-1])
    return out


def sim_to_kernel(image, d):
    report = os.path.join(d, "report.json")
    qvsim = os.path.join(HBUILD, "tools", "qvsim", "qvsim")
    r = subprocess.run([qvsim, image, "--timeout", "60", "--report", report], capture_output=True, text=True)
    try:
        with open(report) as f:
            rep = json.load(f)
    except (OSError, ValueError):
        raise CaseFailed("qvsim wrote no report (status %d)" % r.returncode)
    if rep.get("end") != "kernel" or rep.get("entry") != "0x80200000":
        raise CaseFailed("qvsim: the boot ended in %s (%s)" % (rep.get("end"), rep.get("reason")))
    if "  Starting kernel testkernel-s32g at 80200000" not in r.stdout.split("\n"):
        raise CaseFailed("qvsim: no \"Starting kernel\" line for the S32G test kernel")
    return "qvsim: the loader enters the S32G test kernel at 0x80200000"


def check_card(image, d, args):
    """The card image: an MBR whose first partition is an EFI system
    partition at 1 MiB, holding the image as EFI/BOOT/BOOTAA64.EFI; the same
    bytes when written again."""
    card = os.path.join(d, "job.esp.img")
    with open(card, "rb") as f:
        mbr = f.read(512)
    start = int.from_bytes(mbr[446 + 8:446 + 12], "little")
    if mbr[510:512] != b"\x55\xaa" or mbr[446 + 4] != 0xEF or start != 2048:
        raise CaseFailed("card image: no EFI system partition at sector 2048 (type %02x, start %d)"
                         % (mbr[446 + 4], start))
    copy = os.path.join(d, "BOOTAA64.EFI")
    r = subprocess.run(["mcopy", "-n", "-i", card + "@@1M", "::EFI/BOOT/BOOTAA64.EFI", copy],
                       capture_output=True, text=True)
    with open(image, "rb") as a:
        same = r.returncode == 0 and open(copy, "rb").read() == a.read()
    if not same:
        raise CaseFailed("card image: EFI/BOOT/BOOTAA64.EFI is not the image (%s)" % r.stderr.strip())
    again = os.path.join(d, "again", "job.yaml")
    subprocess.run([MAKE_JOB] + args[1:-1] + [again], check=True, capture_output=True)
    if open(card, "rb").read() != open(os.path.join(d, "again", "job.esp.img"), "rb").read():
        raise CaseFailed("card image: written twice, the bytes differ")


def run_board_case(case, d):
    """Validation only: the board's jobs have never met a board."""
    device = os.path.join(d, "s32g274a-rdb2-01.yaml")
    r = subprocess.run([os.path.join(ROOT, "lava", "render-device"), BOARD_DICTIONARY, "-o", device],
                       capture_output=True, text=True)
    if r.returncode:
        raise CaseFailed("render-device: " + r.stderr.strip())
    if case["board"] == "qemu":
        image = os.path.join(d, "image.efi")
        build_image(CASES["uefi"], d, image)
    else:
        image = s32g_image(d)
    if case["board"] == "sim":
        return sim_to_kernel(image, d)
    job = os.path.join(d, "job.yaml")
    if case["board"] == "qemu":
        args = [MAKE_JOB, image, "--device", "qemu", "--qvimage", QVIMAGE, "-o", job]
    else:
        args = [MAKE_JOB, image, "--device", "s32g274a-rdb2", "--deploy", case["board"], "--qvimage", QVIMAGE,
                "-o", job]
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode:
        raise CaseFailed("make-job failed: " + r.stderr.strip())
    if case["board"] == "sd":
        check_card(image, d, args)
    log = os.path.join(d, "lava.log")
    out_dir = os.path.join(d, "output")
    with open(log, "w") as out:
        status = subprocess.run([os.path.join(ROOT, "lava", "validate"), device, job, out_dir],
                                stdout=out, stderr=subprocess.STDOUT).returncode
    res = json.loads(subprocess.run([RESULTS, log, "--json"], capture_output=True, text=True).stdout)
    if not case["valid"]:
        if status == 0 or res["job"] == "Complete":
            raise CaseFailed("a QEMU job validates against the board's device")
        # Refused for the mismatch, not because validation itself broke.
        if case["refusal"] not in (res["error"] or ""):
            raise CaseFailed("not valid, but not for the mismatch: "
                             + (res["error"] or "lava/validate status %d" % status).split("\n")[0])
        return "not valid: " + res["error"].split("\n")[0]
    if status != 0 or res["job"] != "Complete":
        raise CaseFailed("not valid: %s" % (res["error"] or "lava/validate status %d" % status))
    with open(os.path.join(out_dir, "description.yaml")) as f:
        actions = [a["name"] for a in yaml.safe_load(f)["pipeline"]]
    if actions[:len(case["pipeline"])] != case["pipeline"]:
        raise CaseFailed("pipeline %s, expected %s" % (actions, case["pipeline"]))
    return "valid: " + ", ".join(case["pipeline"][:2]) + ", three tests"


def run_error_case(case, d):
    efi = os.path.join(d, "image.efi")
    build_image(CASES["uefi"], d, efi)
    names = {"efi": efi, "data": os.path.join(MODS, "tkdata"), "dir": d, "board": s32g_image(d, "board.efi")}
    for args, want in case["errors"]:
        args = [a.format(**names) for a in args]
        job = os.path.join(d, "job.yaml")
        if "-o" not in args:
            args += ["-o", job]
        else:
            job = args[args.index("-o") + 1]
        r = subprocess.run([MAKE_JOB] + args, capture_output=True, text=True)
        if r.returncode != 2 or want not in r.stderr or os.path.exists(job):
            raise CaseFailed("make-job %s: status %d, %r%s (expected 2 and %r)" % (
                " ".join(os.path.basename(a) for a in args), r.returncode, r.stderr.strip()[-120:],
                ", a job written" if os.path.exists(job) else "", want))
    return "%d refusals" % len(case["errors"])


def run_case(name, case, work, job_id):
    d = os.path.join(work, name)
    os.makedirs(d)
    if "errors" in case:
        return run_error_case(case, d)
    if "board" in case:
        return run_board_case(case, d)
    job = write_job(case, d)
    device = DEVICE
    if "lab_device" in case:
        device = os.path.join(d, "device.yaml")
        r = subprocess.run([os.path.join(ROOT, "lava", "render-device"), case["lab_device"], "--job", job,
                            "-o", device], capture_output=True, text=True)
        if r.returncode:
            raise CaseFailed("render-device: " + r.stderr.strip())
    log = os.path.join(d, "lava.log")
    with open(log, "w") as out:
        subprocess.run(["lava-run", "--job-id", str(job_id), "--output-dir", os.path.join(d, "output"),
                        "--device", device, job], stdout=out, stderr=subprocess.STDOUT)
    r = subprocess.run([RESULTS, log, "--json"], capture_output=True, text=True)
    if not r.stdout:
        raise CaseFailed("lava/results: " + r.stderr.strip())
    res = json.loads(r.stdout)
    if res["job"] is None:
        raise CaseFailed("the log ends before the job's result")
    return judge(case, res, log)


def write_job(case, d):
    """The case's image and its QEMU job (d/job.yaml, the files it deploys beside it)."""
    image = os.path.join(d, "image.efi")
    build_image(case, d, image)
    job = os.path.join(d, "job.yaml")
    args = [MAKE_JOB, image, "--device", "qemu", "--firmware", case["firmware"], "--qvimage", QVIMAGE, "-o", job]
    if case["firmware"] == "uboot":
        args += ["--uboot-bios", case["needs"]]
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode:
        raise CaseFailed("make-job failed: " + r.stderr.strip())
    return job


def judge(case, res, log):
    """A QEMU job's results against what the case expects, case by case
    against the check lines of the console. res: the job's state, its error
    and its test cases, as `lava/results --json` gives them; log: the job's
    log, one YAML mapping per line."""
    by_suite = {}
    for c in res["cases"]:
        by_suite.setdefault(c["suite"], []).append(c)
    handoff = {c["case"]: c["result"] for c in by_suite.get("handoff", [])}

    if "incomplete" in case:
        if res["job"] != "Incomplete" or case["incomplete"] not in res["error"]:
            raise CaseFailed("job %s (%s), expected Incomplete with %r" % (res["job"], res["error"], case["incomplete"]))
        if handoff:
            raise CaseFailed("check cases from a kernel that never ran: %s" % sorted(handoff)[:3])
        return "Incomplete: " + res["error"]

    if res["job"] != "Complete":
        raise CaseFailed("job Incomplete: %s" % res["error"])
    steps = {c["case"]: c["result"] for c in by_suite.get("loader", [])}
    for s in LOADER_STEPS:
        if steps.get(s) != "pass":
            raise CaseFailed("loader step %s: %s" % (s, steps.get(s, "missing")))
    checks, count = console_checks(log)
    if not checks or count != len(checks):
        raise CaseFailed("%d check lines on the console, the verdict names %s" % (len(checks), count))
    if len(handoff) != len(checks) or len(by_suite["handoff"]) != len(checks):
        raise CaseFailed("%d check cases for %d check lines" % (len(by_suite["handoff"]), len(checks)))
    for ident, ok in checks:
        if handoff.get(ident) != ("pass" if ok else "fail"):
            raise CaseFailed("check %s is %s on the console, case %s" % (ident, "ok" if ok else "FAIL",
                                                                         handoff.get(ident, "missing")))
    failing = {k for k, v in handoff.items() if v != "pass"}
    if failing != case.get("failing", set()):
        raise CaseFailed("failing cases %s, expected %s" % (sorted(failing), sorted(case.get("failing", set()))))
    verdict = {c["case"]: c["result"] for c in by_suite.get("testkernel", [])}.get("verdict")
    if verdict != case["verdict"]:
        raise CaseFailed("verdict %s, expected %s" % (verdict, case["verdict"]))
    return "%d check cases, %d failing, verdict %s, job Complete" % (len(checks), len(failing), verdict)


def missing_build():
    """The first file of the build trees that the jobs need and that is not there."""
    for f in (QVIMAGE, STUB, os.path.join(MODS, "testkernel"), os.path.join(S32G_BUILD, "qvboot.efi")):
        if not os.path.isfile(f):
            return f
    return None


def timed(*args):
    t0 = time.monotonic()
    what = run_case(*args)
    return what, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-j", type=int, default=len(CASES))
    ap.add_argument("cases", nargs="*", metavar="CASE")
    a = ap.parse_args()
    names = a.cases or list(CASES)
    for n in names:
        if n not in CASES:
            ap.error("no case %r (cases: %s)" % (n, " ".join(CASES)))

    if not shutil.which("lava-run"):
        print("lava suite: skipped: no lava-run (Debian package lava-dispatcher; scripts/install-deps.sh "
              "installs it when run as root)")
        return 0
    if os.geteuid() != 0:
        print("lava suite: skipped: lava-run runs its jobs as root")
        return 0
    if missing_build():
        print("lava suite: missing %s (make host targets)" % missing_build())
        print("0 passed, 1 failed")
        return 1

    start = time.monotonic()
    work = tempfile.mkdtemp(prefix="qvboot-lava.")
    passed = failed = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.j)) as pool:
            futures = {}
            for i, n in enumerate(names):
                need = CASES[n].get("needs")
                if need and not os.path.isfile(need):
                    futures[n] = None
                    continue
                # Job ids name lava-run's own folders: unique among parallel runs.
                futures[n] = pool.submit(timed, n, CASES[n], work, os.getpid() * 100 + i)
            for n in names:
                if futures[n] is None:
                    print("skip %s: no %s (Debian package u-boot-qemu)" % ("lava-" + n, CASES[n]["needs"]))
                    continue
                try:
                    what, seconds = futures[n].result()
                    passed += 1
                    print("ok   lava-%s (%s; %.0f s)" % (n, what, seconds))
                except Exception as e:   # a case's fault must not hide the others
                    failed += 1
                    kept = os.path.join(ARTIFACTS, n)
                    shutil.rmtree(kept, ignore_errors=True)
                    if os.path.isdir(os.path.join(work, n)):
                        shutil.copytree(os.path.join(work, n), kept, ignore=shutil.ignore_patterns("output"))
                    print("FAIL lava-%s: %s (log: %s)" % (n, e, os.path.join(kept, "lava.log")))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("lava suite: %.0f s" % (time.monotonic() - start))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
