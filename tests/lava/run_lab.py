#!/usr/bin/env python3
"""Boots qvboot images through a real LAVA lab on this machine
(tests/lava/lab.py: PostgreSQL, lava-server's API, scheduler and publisher,
one lava-worker) and checks what the server stored.

    tests/lava/run_lab.py

The lab comes up once, with as many QEMU devices and worker slots as there
are jobs; the jobs of lava/make-job are submitted together with lavacli,
waited for with `lavacli jobs wait`, and judged on the server's record:
the job's health (`lavacli jobs show`), its test cases (`lavacli
results`) and its stored log (`lavacli jobs logs`), with the comparisons of
tests/lava/run.py (every check line of the console a case of its own):

  uefi           under AAVMF: every loader step and check passing, Complete
  uboot          under U-Boot (-bios), as uefi (where u-boot-qemu is installed)
  direct         QEMU's -kernel, the device tree in x0, as uefi
  failing-check  exactly the one failing case (mbi_entries), verdict failing,
                 still Complete
  restart-path   Incomplete with the loader's reason, no check cases

and, while those run:

  refused        jobs the server refuses, with the server's reason: one for
                 the S32G274A-RDB2 (its only board is retired) and one that
                 is no job at all; status 1 from `lab.py submit`
  no-start       labs that cannot come up: the running lab's port, no
                 PostgreSQL, the running lab's folder; a message, status 1,
                 nothing started
  interrupted    a lab interrupted while coming up: status 1, every process
                 it had started gone
  down           the lab taken down: every process it started gone

One line per case, then the wall time and "N passed, N failed". Logs of a
failed run are kept in build/lava-artifacts/lab/ (QV_LAVA_ARTIFACTS
overrides). Skipped, with a message and status 0, where the lab cannot run:
not root, or lava-server, lavacli or PostgreSQL not installed.
"""
import concurrent.futures
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab    # noqa: E402
import run    # noqa: E402

LAB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lab.py")
JOBS = ["uefi", "uboot", "direct", "failing-check", "restart-path"]
WAIT_SECONDS = 300


def server_results(the_lab, job_id, d):
    """What the server stored for a job, in the shape of `lava/results
    --json`, and its log written to d/lab.log."""
    show = json.loads(the_lab.lavacli("jobs", "show", str(job_id), "--json").stdout)
    stored = json.loads(the_lab.lavacli("results", str(job_id), "--json").stdout)
    cases, error = [], ""
    for c in stored:
        if c["suite"] == "lava" and c["name"] == "job":
            error = (c.get("metadata") or {}).get("error_msg", "")
            continue
        # Interactive tests' suites and cases carry their stage ("0_loader").
        cases.append({"suite": re.sub(r"^\d+_", "", c["suite"]), "case": re.sub(r"^\d+_", "", c["name"]),
                      "result": c["result"]})
    # The server stores the log as a YAML list, each line an item: the
    # items are the lines that lava-run prints.
    log = os.path.join(d, "lab.log")
    with open(log, "w") as f:
        for line in the_lab.lavacli("jobs", "logs", str(job_id), "--raw", "--no-follow").stdout.splitlines(True):
            f.write(line[2:] if line.startswith("- ") else line)
    job = {"Complete": "Complete", "Incomplete": "Incomplete"}.get(show["health"], show["health"])
    return {"job": job, "error": error, "cases": cases}, log, show


def run_job(the_lab, name, job_id, d):
    r = the_lab.lavacli("jobs", "wait", str(job_id), "--polling", "1", "--timeout", str(WAIT_SECONDS), check=False,
                        timeout=WAIT_SECONDS + 60)
    if r.returncode:
        raise run.CaseFailed("job %d not finished after %d s: %s" % (job_id, WAIT_SECONDS, r.stdout.strip()[-200:]))
    res, log, show = server_results(the_lab, job_id, d)
    what = run.judge(run.CASES[name], res, log)
    return "job %d on %s: %s" % (job_id, show["device"], what)


def lab_cli(*args):
    return subprocess.run([sys.executable, LAB] + list(args), capture_output=True, text=True, timeout=120)


def refused(the_lab, work):
    """Jobs the server refuses, through `lab.py submit`: the server's reason
    and status 1."""
    d = os.path.join(work, "refused")
    os.makedirs(d)
    image = run.s32g_image(d)
    board_job = os.path.join(d, "board.yaml")
    r = subprocess.run([run.MAKE_JOB, image, "--device", "s32g274a-rdb2", "--qvimage", run.QVIMAGE, "-o", board_job],
                       capture_output=True, text=True)
    if r.returncode:
        raise run.CaseFailed("make-job failed: " + r.stderr.strip())
    with open(os.path.join(work, "uefi", "job.yaml")) as f:
        good = f.read()
    typo, no_visibility = os.path.join(d, "typo.yaml"), os.path.join(d, "no-visibility.yaml")
    with open(typo, "w") as f:
        f.write(re.sub(r"(?m)^device_type: qemu$", "device_type: qemu-virt", good))
    with open(no_visibility, "w") as f:
        f.write(re.sub(r"(?m)^visibility: .*\n", "", good))
    wants = [(board_job, "Device unavailable: No devices of type s32g274a-rdb2 are available."),
             (typo, "Device unavailable: Device type 'qemu-virt' is unavailable."),
             (no_visibility, "Problem with submitted job data: required key not provided @ data['visibility']")]
    r = lab_cli("submit", "--dir", the_lab.dir, *[j for j, _ in wants])
    lines = r.stderr.strip().splitlines()
    expected = ["lab: the server refused %s: %s" % w for w in wants]
    if r.returncode != 1 or lines != expected or r.stdout.strip():
        raise run.CaseFailed("submit: status %d, %r (expected 1 and %r)" % (
            r.returncode, (r.stdout + r.stderr).strip()[-300:], expected))
    board = json.loads(the_lab.lavacli("devices", "show", lab.BOARD, "--json").stdout)
    if board.get("health") != "Retired":
        raise run.CaseFailed("%s is %s, expected Retired" % (lab.BOARD, board.get("health")))
    return "%d refused: %s" % (len(wants), "; ".join(w.split(": ", 1)[1] for _, w in wants))


def processes_in(directory):
    """Processes whose command line names the folder: what a lab there runs."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if directory.encode() in f.read() and lab.proc_stat(int(entry))["state"] not in "ZX":
                        found.append(int(entry))
    return found


def no_start(the_lab, work):
    """Labs that cannot come up say why, exit 1 and leave nothing running."""
    other = os.path.join(work, "no-start")
    cases = [
        (["--dir", other, "--port", str(the_lab.record["port"])],
         "port %d on 127.0.0.1 is taken" % the_lab.record["port"]),
        (["--dir", other, "--postgres", os.path.join(work, "no-postgresql")], "PostgreSQL not found"),
        (["--dir", the_lab.dir], "a lab is already up in %s" % the_lab.dir),
    ]
    for args, want in cases:
        r = lab_cli("up", *args)
        if r.returncode != 1 or want not in r.stderr:
            raise run.CaseFailed("up %s: status %d, %r (expected 1 and %r)" % (
                " ".join(args), r.returncode, r.stderr.strip()[-200:], want))
        if processes_in(other):
            raise run.CaseFailed("up %s left processes running: %s" % (" ".join(args), processes_in(other)))
    return "%d refusals, nothing started" % len(cases)


def interrupted(work):
    """SIGINT while the lab comes up, once its database runs."""
    d = os.path.join(work, "interrupted")
    p = subprocess.Popen([sys.executable, LAB, "up", "--dir", d, "--slots", "1"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    record = os.path.join(d, "lab.json")
    deadline = time.monotonic() + 60
    started = []
    while time.monotonic() < deadline and p.poll() is None and not started:
        with contextlib.suppress(OSError, ValueError):
            with open(record) as f:
                started = [x for x in json.load(f).get("procs", []) if x["name"] == "postgres"]
        time.sleep(0.05)
    if not started:
        p.kill()
        raise run.CaseFailed("the lab never started its database (status %s): %s" % (p.poll(), p.communicate()[1]))
    with open(record) as f:
        procs = [(x["pid"], x["start"]) for x in json.load(f)["procs"]]
    tree = procs + lab.descendants([pid for pid, _ in procs])
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=60)
    left = [t[0] for t in tree if lab.alive(*t)] + processes_in(d)
    if p.returncode != 1 or "interrupted (SIGINT)" not in err or left:
        raise run.CaseFailed("status %d, %r, left running: %s" % (p.returncode, err.strip()[-200:], left))
    return "status 1, %d processes stopped: %s" % (len(tree), err.strip().splitlines()[-1][5:])


def main():
    if os.geteuid() != 0:
        print("lava lab suite: skipped: the lab runs as root (PostgreSQL and lava-server run as users of their own)")
        return 0
    try:
        lab.check_installed()
        lab.find_postgres(None)
    except lab.LabError as e:
        print("lava lab suite: skipped: %s" % e)
        return 0
    if run.missing_build():
        print("lava lab suite: missing %s (make host targets)" % run.missing_build())
        print("0 passed, 1 failed")
        return 1

    start = time.monotonic()
    work = tempfile.mkdtemp(prefix="qvboot-lava-lab.")
    os.chmod(work, 0o755)
    the_lab = lab.Lab(os.path.join(work, "lab"))
    names = []
    for n in JOBS:
        need = run.CASES[n].get("needs")
        if need and not os.path.isfile(need):
            print("skip lab-%s: no %s (Debian package u-boot-qemu)" % (n, need))
        else:
            names.append(n)
    results = {}           # name: (ok, text)
    timings = {}
    lab.catch_stop_signals()
    # No `with`: an interrupt must not wait for the threads' lavacli calls.
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(names) + 3)
    try:
        if True:
            jobs = {}
            for n in names:
                os.makedirs(os.path.join(work, n))
                jobs[n] = pool.submit(run.write_job, run.CASES[n], os.path.join(work, n))
            t = time.monotonic()
            try:
                the_lab.up(slots=len(names))
            except lab.LabError as e:
                print("FAIL lab-up: %s" % e)
                results["up"] = (False, str(e))
                raise
            timings["up"] = time.monotonic() - t
            t = time.monotonic()
            files, failed_jobs = [], {}
            for n in names:
                try:
                    files.append((n, jobs[n].result()))
                except run.CaseFailed as e:
                    failed_jobs[n] = e
            ids = []
            for job, job_id, reason in the_lab.submit([f for _, f in files]) if files else []:
                if job_id is None:
                    raise lab.LabError("the server refused %s: %s" % (job, reason))
                ids.append(job_id)
            checks = {n: pool.submit(run_job, the_lab, n, i, os.path.join(work, n)) for (n, _), i in zip(files, ids)}
            checks["refused"] = pool.submit(refused, the_lab, work)
            checks["no-start"] = pool.submit(no_start, the_lab, work)
            checks["interrupted"] = pool.submit(interrupted, work)
            for n in names + ["refused", "no-start", "interrupted"]:
                try:
                    if n in failed_jobs:
                        raise failed_jobs[n]
                    results[n] = (True, checks[n].result())
                except Exception as e:    # a case's fault must not hide the others
                    results[n] = (False, str(e))
                ok, text = results[n]
                print("%s lab-%s%s%s" % ("ok  " if ok else "FAIL", n, " (" if ok else ": ", text + (")" if ok else "")))
                sys.stdout.flush()
            timings["jobs"] = time.monotonic() - t
    except lab.LabError as e:
        if "up" not in results:
            results["run"] = (False, str(e))
            print("FAIL lab: %s" % e)
    except lab.Interrupted as e:
        results["run"] = (False, "interrupted")
        print("lava lab suite: interrupted (%s); taking the lab down" % e)
    finally:
        pool.shutdown(wait=False, cancel_futures=True)
        t = time.monotonic()
        was = the_lab.running()
        left = the_lab.down() + [(p, 0) for p in processes_in(the_lab.dir)]
        timings["down"] = time.monotonic() - t
        if was:
            results["down"] = (not left, "%d processes" % len(was) + (", left running: %s" % [x[0] for x in left]
                                                                      if left else " stopped, none left"))
            ok, text = results["down"]
            print("%s lab-down%s%s%s" % ("ok  " if ok else "FAIL", " (" if ok else ": ", text, ")" if ok else ""))
        if not all(ok for ok, _ in results.values()):
            kept = os.path.join(run.ARTIFACTS, "lab")
            shutil.rmtree(kept, ignore_errors=True)
            os.makedirs(kept)
            for d in [os.path.join(work, n) for n in names + ["interrupted"]] + [the_lab.path("log")]:
                if os.path.isdir(d):
                    shutil.copytree(d, os.path.join(kept, os.path.basename(d) if d != the_lab.path("log") else "lab-log"),
                                    ignore=shutil.ignore_patterns("*.efi", "*.tar", "*.img", "pg"))
            print("lava lab suite: logs kept in %s" % kept)
        if not left:
            shutil.rmtree(work, ignore_errors=True)
    passed = sum(1 for ok, _ in results.values() if ok)
    print("lava lab suite: %.0f s (up %.0f s, jobs %.0f s, down %.0f s)" % (
        time.monotonic() - start, timings.get("up", 0), timings.get("jobs", 0), timings.get("down", 0)))
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
