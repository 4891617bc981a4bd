#!/usr/bin/env python3
"""Checks a measured boot against qvimage's prediction.

    tpm_compare.py PREDICTED.json PCRS.txt CONSOLE EVENTLOG.bin

PREDICTED.json: `qvimage pcrs --json --bank ...` of the booted image.
PCRS.txt: `scripts/swtpm.sh pcrs` of the emulator after the boot ("BANK
INDEX HEX" lines). CONSOLE: the boot's console; its "tcglog: HEX" lines
(the test kernel's copy of the ".tcg_log" module) are written to
EVENTLOG.bin and replayed with tpm2_eventlog. Checks, for every bank:
PCR 9 and 12 read back equal the prediction; the replayed log gives the
same values, and tpm2_eventlog warns of nothing; the log's PCR 9 and 12
events are the predicted events in order (type, digests, event data);
the firmware's PCR 4 application event carries the predicted Authenticode
digest. Prints one line per finding; exit status 1 if any check failed.
"""
import json
import subprocess
import sys

import yaml


def as_hex(v, bank_bytes):
    # tpm2_eventlog writes PCR values as 0x numbers, which YAML reads as ints.
    if isinstance(v, int):
        return "%0*x" % (2 * bank_bytes, v)
    return str(v).lower().removeprefix("0x")


def main():
    predicted_path, pcrs_path, console_path, log_path = sys.argv[1:5]
    pred = json.load(open(predicted_path))
    problems = []

    read = {}
    for line in open(pcrs_path):
        bank, index, value = line.split()
        read[(bank, int(index))] = value
    for bank in pred["banks"]:
        for index, value in pred["pcrs"][bank].items():
            got = read.get((bank, int(index)))
            if got != value:
                problems.append("TPM %s PCR %s is %s, predicted %s" % (bank, index, got, value))

    text = open(console_path, encoding="latin-1").read().split("\n")
    log = bytes.fromhex("".join(l[len("tcglog: "):] for l in text if l.startswith("tcglog: ")))
    if not log:
        problems.append("the console holds no event log")
    open(log_path, "wb").write(log)
    run = subprocess.run(["tpm2_eventlog", log_path], capture_output=True, text=True)
    if run.returncode != 0 or run.stderr.strip():
        problems.append("tpm2_eventlog: status %d: %s" % (run.returncode, run.stderr.strip()[:300]))
    replay = yaml.safe_load(run.stdout) if run.returncode == 0 else {}
    for bank in pred["banks"]:
        size = len(pred["pcrs"][bank]["9"]) // 2
        for index, value in pred["pcrs"][bank].items():
            got = replay.get("pcrs", {}).get(bank, {}).get(int(index))
            got = as_hex(got, size) if got is not None else None
            if got != value:
                problems.append("replayed log: %s PCR %s is %s, predicted %s" % (bank, index, got, value))

    events = [e for e in replay.get("events", []) if e.get("PCRIndex") in (9, 12)]
    want = pred["events"]
    if len(events) != len(want):
        problems.append("the log has %d events in PCR 9 and 12, predicted %d" % (len(events), len(want)))
    for n, (got, exp) in enumerate(zip(events, want), 1):
        digests = {d["AlgorithmId"]: d["Digest"] for d in got.get("Digests", [])}
        data = got.get("Event")
        if isinstance(data, dict) and "String" in data:
            data = data["String"].strip('"').encode("latin-1").hex()
        ok = (got.get("PCRIndex") == exp["pcr"] and got.get("EventType") == exp["type"] and
              all(digests.get(b) == exp["digests"][b] for b in pred["banks"]) and data == exp["event_data"])
        if not ok:
            problems.append("event %d of PCR 9/12: %s PCR %s %s, predicted %s PCR %d (%s %s)" % (
                n, got.get("EventType"), got.get("PCRIndex"), digests, exp["type"], exp["pcr"],
                exp["subject"], exp["name"]))

    if "pcr4_authenticode_digest" in pred:
        apps = [e for e in replay.get("events", [])
                if e.get("PCRIndex") == 4 and e.get("EventType") == "EV_EFI_BOOT_SERVICES_APPLICATION"]
        found = any(all({d["AlgorithmId"]: d["Digest"] for d in e["Digests"]}.get(b) == v
                        for b, v in pred["pcr4_authenticode_digest"].items()) for e in apps)
        if not found:
            problems.append("no PCR 4 application event with the predicted Authenticode digest")

    for p in problems:
        print("tpm_compare: " + p)
    if not problems:
        print("tpm_compare: PCR 9 and 12 equal the prediction in %s, read back and replayed; %d events as predicted"
              % (", ".join(pred["banks"]), len(want)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
