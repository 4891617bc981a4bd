#!/usr/bin/env python3
"""Reads or deletes a slot's try count in AAVMF's variable store file.

    tries_variable.py show VARS.fd SLOT      prints the count, or "none"
    tries_variable.py delete VARS.fd SLOT    marks the variable deleted

What the booted system does through the runtime services (or Linux's
efivarfs) when it has come up, done from the host between two boots of
QEMU: the test kernel is not given the firmware's system table. The store
is the firmware's flash image: each variable a header (StartId 0x55AA,
State, Attributes, ..., NameSize, DataSize, VendorGuid), its UCS-2 name,
its data. A variable is live while its State is 0x3F (added) or 0x3E (in
deleted transition); deleting clears bit 1, as the firmware does (flash
bits only go from 1 to 0). The variable: formats/boot_tries.h.
"""
import struct
import sys
import uuid

VENDOR_GUID = uuid.UUID("c2e30e1c-1ba9-47d0-bcb2-735c56ac2b47").bytes_le
PREFIX = "QvbootTries-"
START_ID = 0x55AA
LIVE = (0x3F, 0x3E)
DELETED_BIT = 0x02
# The authenticated header: StartId, State, Reserved, Attributes,
# MonotonicCount, TimeStamp, PubKeyIndex, NameSize, DataSize, VendorGuid.
AUTH_HEADER, AUTH_GUID_AT, AUTH_SIZES_AT = 60, 44, 36
# The plain header: StartId, State, Reserved, Attributes, NameSize, DataSize, VendorGuid.
PLAIN_HEADER, PLAIN_GUID_AT, PLAIN_SIZES_AT = 32, 16, 8


def live_variables(store, name):
    """(header offset, data offset, data size) of each live variable called name."""
    want = (name + "\0").encode("utf-16-le")
    found = []
    at = store.find(VENDOR_GUID)
    while at >= 0:
        for header, guid_at, sizes_at in ((AUTH_HEADER, AUTH_GUID_AT, AUTH_SIZES_AT),
                                          (PLAIN_HEADER, PLAIN_GUID_AT, PLAIN_SIZES_AT)):
            h = at - guid_at
            if h < 0 or struct.unpack_from("<H", store, h)[0] != START_ID or store[h + 2] not in LIVE:
                continue
            name_size, data_size = struct.unpack_from("<II", store, h + sizes_at)
            if store[h + header:h + header + name_size] == want:
                found.append((h, h + header + name_size, data_size))
        at = store.find(VENDOR_GUID, at + 1)
    return found


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("show", "delete"):
        sys.exit(__doc__)
    what, path, slot = sys.argv[1:]
    with open(path, "r+b") as f:
        store = bytearray(f.read())
        found = live_variables(store, PREFIX + slot)
        if what == "show":
            if not found:
                print("none")
            for _, data, size in found:
                print(struct.unpack_from("<I", store, data)[0] if size == 4 else "size %d" % size)
            return
        if not found:
            sys.exit("tries_variable: %s: no live variable %s%s" % (path, PREFIX, slot))
        for h, _, _ in found:
            f.seek(h + 2)
            f.write(bytes([store[h + 2] & ~DELETED_BIT & 0xFF]))


if __name__ == "__main__":
    main()
