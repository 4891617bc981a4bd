#!/usr/bin/env python3
"""Splits a callgrind profile of one loader run into three parts:

  copy   copying and filling: the inclusive cost of the loader's memmove,
         memcpy, memset and segment copy (presetting memory goes through
         memset), wherever they are called from;
  sim    the simulated machine behind the port seams (device models, bus,
         firmware): what real hardware does by itself;
  other  everything else: the loader's own work.

Usage: callgrind_split.py PROFILE  -> prints "total copy sim other" (Ir).
A call edge into a part's function from outside that part adds the edge's
inclusive cost to the part, so nested calls are counted once."""
import re
import sys

COPY = re.compile(r"^(qv_memmove|qv_memcpy|qv_memset|copy_segment\(|"
                  r"\(anonymous namespace\)::(copy_forward|copy_backward|merge_forward|merge_backward|merge_steps)\()")
# sim::run is the frame around the whole run, not part of it.
SIM = re.compile(r"^(sim::(?!run\()|port::)")


def part(name):
    if COPY.match(name):
        return "copy"
    if SIM.match(name):
        return "sim"
    return None


def main(path):
    names = {}
    total = 0
    sums = {"copy": 0, "sim": 0}
    fn = None
    pending_call = None   # callee name of the last calls= line
    cfn = None

    def resolve(spec):
        m = re.match(r"\((\d+)\)(?: (.*))?", spec)
        if not m:
            return spec
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), "?")

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("fn="):
                fn = resolve(line[3:])
            elif line.startswith("cfn="):
                cfn = resolve(line[4:])
            elif line.startswith("calls="):
                pending_call = cfn
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                if pending_call is not None:
                    cost = int(line.split()[1]) if len(line.split()) > 1 else 0
                    callee, caller = part(pending_call), part(fn or "")
                    if callee and callee != caller:
                        sums[callee] += cost
                    pending_call = None
    print(total, sums["copy"], sums["sim"], total - sums["copy"] - sums["sim"])


if __name__ == "__main__":
    main(sys.argv[1])
