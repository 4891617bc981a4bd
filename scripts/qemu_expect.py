#!/usr/bin/env python3
"""Runs a command with its console on a pipe, like a small expect.

    qemu_expect.py --transcript FILE --timeout SECONDS
                   [--on TEXT --send BYTES]... [--idle-send BYTES]
                   [--idle-seconds S] [--stall-seconds S] [--echo] -- COMMAND...

Every byte the command prints goes to the transcript (and to our standard
output with --echo). Each --on/--send pair fires once, in the order given:
when TEXT has appeared in the output after the previous pair's match, BYTES
are written to the command's input. BYTES and TEXT take Python escapes
("\\r", "\\x1b"). The command's exit status is passed on; 124 if the time ran
out (the command is then killed). A summary with the elapsed time goes to
standard error.

--idle-send BYTES is written whenever the output has been quiet for
--idle-seconds (default 2): a keepalive for a command that may sit waiting
for an event only input brings (see qemu-boot.sh). When the time runs out
after at least --stall-seconds (default 20) without output, the summary
says "stalled" and for how long: the command hung rather than printed
something unexpected.
"""
import argparse
import codecs
import os
import selectors
import signal
import subprocess
import sys
import time


def unescape(s):
    return codecs.decode(s.encode("latin-1"), "unicode_escape").encode("latin-1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--transcript", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--on", action="append", default=[])
    ap.add_argument("--send", action="append", default=[])
    ap.add_argument("--idle-send", default=None)
    ap.add_argument("--idle-seconds", type=float, default=2)
    ap.add_argument("--stall-seconds", type=float, default=20)
    ap.add_argument("--echo", action="store_true")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        ap.error("no command")
    if len(a.on) != len(a.send):
        ap.error("--on and --send come in pairs")
    pairs = [(unescape(t), unescape(b)) for t, b in zip(a.on, a.send)]
    idle_bytes = unescape(a.idle_send) if a.idle_send else b""

    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    out = bytearray()
    search_from = 0
    timed_out = False
    last_output = last_idle_send = start
    keepalives = 0

    def send(data):
        try:
            proc.stdin.write(data)
            proc.stdin.flush()
        except BrokenPipeError:
            pass

    with open(a.transcript, "wb") as tr:
        while True:
            now = time.monotonic()
            left = a.timeout - (now - start)
            if left <= 0:
                timed_out = True
                break
            if idle_bytes and now - max(last_output, last_idle_send) >= a.idle_seconds:
                send(idle_bytes)
                last_idle_send = now
                keepalives += 1
            if not sel.select(timeout=min(left, 0.5)):
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            last_output = time.monotonic()
            out += chunk
            tr.write(chunk)
            tr.flush()
            if a.echo:
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()
            while pairs:
                at = out.find(pairs[0][0], search_from)
                if at < 0:
                    break
                search_from = at + len(pairs[0][0])
                send(pairs[0][1])
                pairs.pop(0)
    if timed_out:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    status = proc.wait()
    end = time.monotonic()
    elapsed = end - start
    quiet = end - last_output
    if timed_out:
        status = 124
    elif status < 0:
        status = 128 - status
    how = "ended"
    if timed_out:
        how = "timed out"
        if quiet >= a.stall_seconds:
            how += " (stalled: no output for the last %.1f s)" % quiet
    sys.stderr.write("qemu-boot: %s, status %d after %.1f s%s%s\n" % (
        how, status, elapsed,
        "" if not pairs else ", %d input(s) never sent" % len(pairs),
        "" if not keepalives else ", %d keepalive(s)" % keepalives))
    return status


if __name__ == "__main__":
    sys.exit(main())
