#!/usr/bin/env python3
"""Checks a boot's whole console against the loader's own texts.

    tests/support/loader_console.py CONSOLE [--report REPORT.json] [--allow REGEX]...

CONSOLE is the transcript (a file, or "-" for standard input): what QEMU's
serial port or qvsim's console model received. The loader's part of it runs
from the UEFI layer's first line ("EFI Qv::Bootstrap") or, at the direct
entry, from the banner, up to the line that starts the kernel or to the end
of the restart path. Every line of that part must be one of the loader's
messages, at a step of the boot no earlier than the line before it:

  the UEFI layer, the waiting dialogue, the banner, the device tree, RAM and
  its summary, the pre-scan, the placement of the modules (moved, or
  decoded where compressed), the kernel's
  load and info page, the node's programs, options record and info page,
  presetting, the final dump of the regions list, "  Starting kernel ";

a panic ends the part: its message, then the restart path ("", the bold
"Key press reboots...", after a key "Rebooting." and ""). What follows is
the kernel's or, after the reset, the firmware's. --allow REGEX
admits further whole lines (a platform's own lines, where the loader's
texts say nothing), at any step. With --report (qvsim's JSON report) the
lines that show the loader's lists and entries must show exactly the
report's: the RAM summary, the final dump, the node's entries and the
kernel's entry.

Exit status 0 when the console is the loader's; else 1 and the first line
that is not, with its number and why.
"""
import argparse
import json
import re
import sys

HEX = r"[0-9a-f]+"
NUM = r"-?[0-9]+"
RANGE = r"  \[ *%s,  *%s\] \{ *%s\}" % (HEX, HEX, HEX)
REGION = r"  " + RANGE + r" (Gap   |Kern  |Vigil0|Boot  |Root  |Arch  |Ram   |Info  ) .*"

# The steps of a boot in their order; each with the lines it may print.
STEPS = [
    ("uefi", [r"EFI Qv::Bootstrap", r"No RSDP found in EFI system table"]),
    ("wait", [r"", r"Qv Bootstrapper is waiting for key input to continue\.\.\.", r"    \.\.\.going on\.",
              r"   \.\.\.no key input available\."]),
    ("banner", [r"", r"Qv Bootstrapper", r"  Build: .+"]),
    ("tree", [r"DT: FDT sanity check failed: .* \(-[0-9]+\)"]),
    ("ram", [r"DT\[[^]]*\]: .*", r"DT: Cell size [0-9]+ larger than provided storage type [0-9]+!",
             r"  WARNING: trying to add invalid region to [^ ]+ list\.",
             r"  Dropping '[^']*' region " + RANGE + r" due to [0-9]+ MB (address|size) limit",
             r"  Limiting '[^']*' region " + RANGE + " to " + RANGE + r" due to [0-9]+ MB (address|size) limit",
             r"  WARNING: ignoring '-mem=[^']*': range passes the end of the address space",
             r"  WARNING: ignoring '-mem=[^']*': RAM beyond the processor's [0-9]+-bit physical addresses",
             r"  RAM: [0-9a-f]{16} - [0-9a-f]{16}: [0-9]+kB", r"  Total RAM: [0-9]+MB"]),
    ("scan", [r"  Scanning .*", r"  New region for list regions:\t" + REGION, r"  overlaps with:         \t" + REGION,
              r"Regions of list '[^']*'", REGION, r"Invalid 'nodes' range: .*", r""]),
    ("modules", [r"  Moving up to %s modules behind %s" % (NUM, HEX),
                 r"  moving module [0-9]{2,} \{ %s-%s \} -> \{ %s-%s \} \[%s\]" % (HEX, HEX, HEX, HEX, NUM),
                 r"  decoding module [0-9]{2,} \{ %s-%s \} -> \{ %s-%s \} \[%s\]" % (HEX, HEX, HEX, HEX, NUM),
                 r"fatal: could not find free RAM region for modules", r"       need %s bytes above %s" % (HEX, HEX),
                 r"ERROR: module target \[0x%s-0x%s\) overlaps" % (HEX, HEX), r"Regions of list '[^']*'", REGION,
                 r"  New region for list [^:]*:\t" + REGION, r"  overlaps with:         \t" + REGION]),
    ("kernel", [r"  Loading .*", r"To be loaded binary region is out of memory region\.",
                r" Binary region: %s - %s" % (HEX, HEX), r"  RAM: [0-9a-f]{16} - [0-9a-f]{16}: [0-9]+kB",
                r"could not find %s" % HEX, r"Regions of list '[^']*'", REGION,
                r"  found node [0-9]+ kernel info page \(via ELF\) at 0x%s" % HEX,
                r"  found kernel info page at %s" % HEX]),
    ("node", [r"  WARNING: No (vigil0|roottask) module for node [0-9]+ -- setup might not boot!", r"  Loading .*",
              r"Invalid 'nodes' range: .*", r"To be loaded binary region is out of memory region\.",
              r" Binary region: %s - %s" % (HEX, HEX), r"  RAM: [0-9a-f]{16} - [0-9a-f]{16}: [0-9]+kB",
              r"could not find %s" % HEX, r"Regions of list '[^']*'", REGION,
              r"  found node [0-9]+ kernel options \(via ELF\) at 0x%s" % HEX,
              r"  assuming kernel options directly following the KIP\.",
              r"WARNING: Command line options -comport, -comspeed and -comirq",
              r"         have been moved to bootstrap and are shared between",
              r"         Orvane and bootstrap now\. Please remove them from",
              r"         your Orvane command line, they do not have an effect", r"         there\.",
              r"Warning: -utest_opts= argument too long for feature placeholder\. Truncated to fit\.",
              r"  Vigil0 config    node: [0-9]+   ip:[0-9a-f]{8,}", r"  Roottask config  node: [0-9]+   ip:[0-9a-f]{8,}",
              r"DT\[[^]]*\]: Sorry: Target uses core-specific CPU release addresses, but only one currently "
              r"supported\."]),
    ("preset", [r"Presetting memory [ 0-9a-f]{16,} - [ 0-9a-f]{16,} to '0x[0-9a-f]+'"]),
    ("dump", [r"Regions of list 'regions'", REGION]),
    ("start", [r"  Starting kernel .* at [0-9a-f]{8,}"]),
]

# Panic messages: the last line said before the restart path. Lines that a
# stop prints before its message are in the steps above.
PANICS = [
    r"No kernel module available", r"No KIP found!", r"region overlap", r"Bootstrap: add_nolimitcheck: Region overflow",
    r"This platform needs a device tree, please provide one\.", r"bootstrap ELF file post-processing did not run",
    r"Module [0-9]+ '.*' empty, modules must not have zero size\.", r"too much modules for module sorter",
    r"Panic: Would move outside of RAM", r"cannot move module", r"fatal: could not allocate MBI memory: [0-9]+ bytes",
    r"Bogus '-modaddr 0x%s' parameter" % HEX, r"Could not gather load section infos \(.*\)",
    r"Not enough free memory to load binary", r"This is an invalid binary, fix it \(.*\)\.", r"Binary outside memory",
    r"Oops: region for module not found", r"Can't load module \(.*\)",
    r"could not find kernel info page, maybe your kernel is too old", r"cannot load kernels other than Orvane",
    r"Cannot find node in kernel options page", r"Could not find kernel options page",
    r"Cannot boot kernel with incompatible options version: [0-9]+, need 4",
    r"Kernel requires EL2 \(virtualization\) but running in EL1\.", r"Assertion",
    # A compressed module's frame, in the pre-scan or in the placement.
    r"module .*: damaged LZ4 frame at offset 0x%s: .*" % HEX,
    # Where the loader's texts leave the stop to the loader: more
    # descriptors than the kernel has slots.
    r"kernel info page: [0-9]+ memory descriptors needed, the kernel has [0-9]+ slots",
    # a kernel whose entry lies in none of its loaded segments.
    r"kernel entry at %s lies outside the loaded kernel" % HEX,
]
ASSERTION = r".+:[0-9]+: .+: Assertion `.*' failed\."
RESTART = ["", "\x1b[1mKey press reboots...\x1b[m"]
AFTER_KEY = ["Rebooting.", ""]


class NotTheLoaders(Exception):
    pass


def full(rx, line):
    return re.fullmatch(rx, line) is not None


def loader_lines(text):
    """The loader's part of the console, as lines without their line ends,
    and the number of the first one."""
    lines = [l.strip("\r") for l in text.split("\n")]
    start = next((i for i, l in enumerate(lines) if l == "EFI Qv::Bootstrap"), None)
    if start is None:
        start = next((i for i, l in enumerate(lines) if l == "Qv Bootstrapper"), None)
        if start is None:
            raise NotTheLoaders("no line 'EFI Qv::Bootstrap' or 'Qv Bootstrapper'")
        start = max(0, start - 1)   # the banner's leading empty line
    return lines[start:], start + 1


def region_line(r):
    b, e = int(r["begin"], 16), int(r["end"], 16)
    return "    [%9x, %9x] {%9x} %-6s %s" % (b, e, e - b + 1, r["type"], r["name"])


def check(text, report=None, allow=()):
    lines, first = loader_lines(text)
    step = 0
    dumps = []          # (line index, lines of one "Regions of list 'regions'" dump)
    ram_lines = []
    i = 0
    ended = None
    no_room = False
    while i < len(lines):
        line = lines[i]
        where = "line %d %r" % (first + i, line)
        # A panic: its message (with a newline of its own, or none), then
        # the restart path; a placement that finds no room says "fatal: ..."
        # and dumps both lists before the restart path instead.
        restart_at = None
        if any(full(p, line) for p in PANICS):
            if lines[i + 1:i + 1 + len(RESTART)] == RESTART:
                restart_at = i + 1
            elif lines[i + 1:i + 2 + len(RESTART)] == [""] + RESTART:
                restart_at = i + 2
        elif lines[i:i + len(RESTART)] == RESTART and no_room:
            restart_at = i
        if line == "Assertion" and restart_at and not (i > 0 and full(ASSERTION, lines[i - 1])):
            raise NotTheLoaders(where + ": the panic 'Assertion' without its assertion line before it")
        if restart_at is not None:
            i = restart_at + len(RESTART)
            if lines[i:i + len(AFTER_KEY)] == AFTER_KEY:
                i += len(AFTER_KEY)
            ended = "panic"
            break
        if line == "fatal: could not find free RAM region for modules":
            no_room = True
        if full(ASSERTION, line) and i + 1 < len(lines) and lines[i + 1] == "Assertion":
            i += 1
            continue
        if any(full(a, line) for a in allow):
            i += 1
            continue
        for s in range(step, len(STEPS)):
            if any(full(p, line) for p in STEPS[s][1]):
                step = s
                break
        else:
            later = [n for n, (_, pats) in enumerate(STEPS) if any(full(p, line) for p in pats)]
            if later:
                raise NotTheLoaders("%s: a line of step '%s' after step '%s'" % (where, STEPS[later[0]][0],
                                                                                   STEPS[step][0]))
            raise NotTheLoaders(where + ": not a line the loader prints")
        name = STEPS[step][0]
        if name == "ram" and line.startswith("  RAM: "):
            ram_lines.append(line)
        if line == "Regions of list 'regions'":
            dumps.append([])
        elif full(REGION, line) and dumps:
            dumps[-1].append(line)
        if name == "start":
            ended = "kernel"
            i += 1
            break
        i += 1
    # What follows the kernel's start is the kernel's, what follows the reset
    # the firmware's; a run may also end waiting for a key ("-wait").
    if report is not None:
        check_report(lines, ram_lines, dumps, ended, report)
    return ended


def check_report(lines, ram_lines, dumps, ended, report):
    want = ["  RAM: %016x - %016x: %dkB" % (int(r["begin"], 16), int(r["end"], 16),
                                          (int(r["end"], 16) - int(r["begin"], 16) + 1) >> 10) for r in report["ram"]]
    if ram_lines and ram_lines[:len(want)] != want:
        raise NotTheLoaders("the RAM summary %r is not the report's RAM list %r" % (ram_lines, want))
    if ended != "kernel":
        return
    if not dumps:
        raise NotTheLoaders("no final dump of the regions list")
    want = [region_line(r) for r in report["regions"]]
    if dumps[-1] != want:
        diff = next((k for k in range(min(len(want), len(dumps[-1]))) if want[k] != dumps[-1][k]), None)
        raise NotTheLoaders("the final dump is not the report's regions list: %r vs %r" %
                            (dumps[-1][diff] if diff is not None else len(dumps[-1]),
                             want[diff] if diff is not None else len(want)))
    start = [l for l in lines if l.startswith("  Starting kernel ")]
    entry = int(report["entry"], 16)
    if not start or not start[-1].endswith(" at %08x" % entry):
        raise NotTheLoaders("%r does not name the entry %x" % (start[-1:], entry))
    for kip in report.get("kip", []):
        for what, key in (("  Vigil0 config    node: %d   ip:%08x", "vigil0_entry"),
                          ("  Roottask config  node: %d   ip:%08x", "roottask_entry")):
            line = what % (kip["node"], int(kip[key], 16))
            if line not in lines:
                raise NotTheLoaders("no line %r" % line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("console")
    ap.add_argument("--report")
    ap.add_argument("--allow", action="append", default=[])
    a = ap.parse_args()
    f = sys.stdin.buffer if a.console == "-" else open(a.console, "rb")
    text = f.read().decode("latin-1")
    report = json.load(open(a.report)) if a.report else None
    try:
        check(text, report, a.allow)
    except NotTheLoaders as e:
        print("loader_console: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
