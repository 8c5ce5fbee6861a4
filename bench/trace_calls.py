#!/usr/bin/env python3
"""Lists the key commands of a part of a trace log (KAVRA_TRACE_LEVEL 3 or more, with the
call lines of the p11_call_log wrapper), each with the PKCS#11 call during which it was sent
and the token-library function that sent it, then a count per call.

    trace_calls.py LOG SLOT [FROM_BYTE [TO_BYTE]]

The wrapper passes one call at a time, so a command between a call's two lines is that
call's; commands of the pinpad daemon, which verifies the PIN on the connection the module
hands it, fall within the module's C_Login.
"""
import re
import sys
from collections import Counter

# What a command is, by its first bytes (longest prefix first).
NAMES = [
    ("111100", "login flags read"),
    ("111101", "login flags write"),
    ("111104", "PIN cache clear"),
    ("111105", "device name"),
    ("111106", "PIN cache write"),
    ("111107", "PIN cache read"),
    ("10F60010", "user PIN state"),
    ("10F60011", "administrator PIN state"),
    ("10F60111", "unlock-code setting"),
    ("00A4", "select file"),
    ("00B0", "read file"),
    ("00D6", "update file"),
    ("0084", "challenge"),
    ("8420", "verify user PIN"),
    ("8424", "change user PIN"),
    ("E0B4", "read public key"),
    ("F0F6", "device information"),
    ("E022", "set security environment"),
    ("E02A", "compute"),
    ("FD00", "button poll"),
]

CALL = re.compile(r"^\[CALL\] (C_[A-Za-z]+)(.*)$")
FUNCTION = re.compile(r"<Function (.+?) Entry>")
SEND = re.compile(r"Send Data to Slot id :(\d+)\(0x([0-9A-Fa-f]+)\):(.*)$")
SECRET = re.compile(r"Send Data to Slot id :(\d+): (\d+) bytes not traced")
SOCKET_LEVEL = ("CKavraSocketIns", "ClientSocket")


def describe(hexbytes):
    for prefix, name in NAMES:
        if hexbytes.startswith(prefix):
            return name
    return ""


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    log, slot = sys.argv[1], int(sys.argv[2])
    start = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    end = int(sys.argv[4]) if len(sys.argv) > 4 else None
    # The whole log is read, so that a call that began before FROM_BYTE is known.
    with open(log, "rb") as f:
        data = f.read()
    lines, offsets, pos = [], [], 0
    for raw in data.split(b"\n"):
        lines.append(raw.decode("utf-8", "replace"))
        offsets.append(pos)
        pos += len(raw) + 1

    call, function = "(outside any call)", ""
    rows = []
    for i, line in enumerate(lines):
        listed = offsets[i] >= start and (end is None or offsets[i] < end)
        m = CALL.match(line)
        if m:
            returned = m.group(2).startswith(" returned")
            call = "(outside any call)" if returned else (m.group(1) + m.group(2)).strip()
            function = ""
        m = FUNCTION.search(line)
        if m and not m.group(1).startswith(SOCKET_LEVEL):
            function = re.sub(r" Entry$", "", m.group(1))
        m = SEND.search(line)
        if m and listed and int(m.group(1)) == slot:
            hexbytes = re.sub(r"\s", "", m.group(3))
            j = i + 1
            while j < len(lines) and lines[j].startswith("\t") and len(hexbytes) < 16:
                hexbytes += re.sub(r"\s", "", lines[j])
                j += 1
            # A selection shows its file, a read its extended length.
            rows.append((call, function, hexbytes[:14 if hexbytes[:4] in ("00A4", "00B0") else 10].upper()))
        m = SECRET.search(line)
        if m and listed and int(m.group(1)) == slot:
            rows.append((call, function, f"({m.group(2)} bytes, not traced)"))

    for n, (c, fn, hexbytes) in enumerate(rows, 1):
        spaced = hexbytes if hexbytes.startswith("(") else " ".join(
            hexbytes[k:k + 2] for k in range(0, len(hexbytes), 2))
        sender = f"  ({fn})" if fn else ""
        print(f"{n:3}  {spaced:<24} {describe(hexbytes):<26} {c}{sender}")
    per_call = Counter(r[0].split()[0] for r in rows)
    print("per call: " + ", ".join(f"{c} {k}" for c, k in per_call.items()))


if __name__ == "__main__":
    main()
