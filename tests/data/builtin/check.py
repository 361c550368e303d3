#!/usr/bin/env python3
"""Checks the layout of the built-in armored key block.

usage: check.py key.asc

Prints one line per packet (offset, header octet, tag, body length, and a
few facts about the body) and exits non-zero when the block is not laid out
as the test command expects: no armor headers, LF line ends only, no final
line feed, a correct CRC-24, nine old-format packets with one-octet lengths
in the order key, uid, cert, and three subkey/binding pairs.
"""
import base64
import sys

EXPECT_TAGS = [6, 13, 2, 14, 2, 14, 2, 14, 2]
EXPECT_CTB = {6: 0x98, 13: 0xB4, 2: 0x88, 14: 0xB8}


def crc24(data):
    crc = 0xB704CE
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def subpackets(area):
    out = []
    i = 0
    while i < len(area):
        n = area[i]
        if n < 192:
            i += 1
        elif n < 255:
            n = ((n - 192) << 8) + area[i + 1] + 192
            i += 2
        else:
            n = int.from_bytes(area[i + 1:i + 5], "big")
            i += 5
        out.append((area[i] & 0x7F, area[i + 1:i + n]))
        i += n
    return out


def describe_sig(body):
    ver, typ, pk, h = body[0], body[1], body[2], body[3]
    hl = int.from_bytes(body[4:6], "big")
    hashed = subpackets(body[6:6 + hl])
    ul = int.from_bytes(body[6 + hl:8 + hl], "big")
    unhashed = subpackets(body[8 + hl:8 + hl + ul])
    s = "v%d type=0x%02x pk=%d hash=%d hashed=%s unhashed=%s" % (
        ver, typ, pk, h, [t for t, _ in hashed], [t for t, _ in unhashed])
    for t, d in unhashed:
        if t == 32:
            s += " embedded[" + describe_sig(d) + "]"
    return s


def main(path):
    raw = open(path, "rb").read()
    errors = []
    if b"\r" in raw:
        errors.append("carriage return present")
    if raw.endswith(b"\n"):
        errors.append("final line feed present")
    lines = raw.decode("ascii").rstrip("\n").split("\n")
    if lines[0] != "-----BEGIN PGP PUBLIC KEY BLOCK-----":
        errors.append("bad first line")
    if lines[1] != "":
        errors.append("armor header lines present: %r" % lines[1])
    if lines[-1] != "-----END PGP PUBLIC KEY BLOCK-----":
        errors.append("bad last line")
    body_lines = lines[2:-2]
    cks = lines[-2]
    data = base64.b64decode("".join(body_lines), validate=True)
    if not cks.startswith("=") or int.from_bytes(base64.b64decode(cks[1:]), "big") != crc24(data):
        errors.append("bad checksum line %r" % cks)
    print("file bytes: %d" % len(raw))
    print("lines: %d (base64 lines %d, widths %s)" % (
        len(lines), len(body_lines), sorted(set(len(l) for l in body_lines))))
    print("decoded octets: %d" % len(data))

    tags = []
    i = 0
    while i < len(data):
        ctb = data[i]
        if ctb & 0xC0 != 0x80 or ctb & 0x03 != 0:
            errors.append("packet at %d: not old format with one-octet length (0x%02x)" % (i, ctb))
            break
        tag = (ctb >> 2) & 0x0F
        n = data[i + 1]
        body = data[i + 2:i + 2 + n]
        info = ""
        if tag in (6, 14):
            info = "v%d algo=%d" % (body[0], body[5])
        elif tag == 13:
            info = repr(body.decode())
            info += " (%d octets, <:%d >:%d @:%d)" % (
                len(body), body.count(b"<"), body.count(b">"), body.count(b"@"))
        elif tag == 2:
            info = describe_sig(body)
        print("off=%-4d ctb=0x%02x tag=%-2d len=%-3d %s" % (i, ctb, tag, n, info))
        if EXPECT_CTB.get(tag) != ctb:
            errors.append("packet at %d: header octet 0x%02x" % (i, ctb))
        tags.append(tag)
        i += 2 + n
    if tags != EXPECT_TAGS:
        errors.append("packet tags %s" % tags)
    for e in errors:
        print("ERROR:", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
