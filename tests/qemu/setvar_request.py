#!/usr/bin/env python3
"""Writes the request file of the setvar test application
(tests/qemu/setvar/setvar_main.cpp): one SetVariable call per request.

    setvar_request.py OUT NAME:GUID:ATTRIBUTES:FILE...

GUID as 8-4-4-4-12 hex digits, ATTRIBUTES a number (0x67: non-volatile,
boot and run time, time-based authenticated, append), FILE the data
(e.g. a signed .auth update).
"""
import struct
import sys
import uuid


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    reqs = []
    for arg in sys.argv[2:]:
        name, guid, attrs, path = arg.split(":", 3)
        data = open(path, "rb").read()
        units = name.encode("utf-16-le") + b"\0\0"
        r = struct.pack("<I", int(attrs, 0)) + uuid.UUID(guid).bytes_le
        r += struct.pack("<II", len(units) // 2, len(data)) + units + data
        reqs.append(r + b"\0" * (-len(r) % 8))
    with open(sys.argv[1], "wb") as f:
        f.write(b"QVSETVAR" + struct.pack("<II", len(reqs), 0) + b"".join(reqs))


main()
