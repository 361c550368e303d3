#!/usr/bin/env python3
"""Fingerprints of the key packets in armored blocks, computed from the octets.

usage: fpr.py FILE.asc...

Decodes the armor (checking the base64 and, when present, the CRC-24), walks
the packets and prints, per key or subkey packet:
  v6: SHA-256(0x9B || 4-octet length || public key fields)
  v4: SHA-1(0x99 || 2-octet length || public key fields)
For secret key packets only the public fields are hashed (for v6 their
length is known from the key material length field).
"""
import base64
import hashlib
import sys

KEY_TAGS = {5: "sec", 6: "key", 7: "ssb", 14: "sub"}


def crc24(data):
    crc = 0xB704CE
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def dearmor(text):
    lines = text.replace("\r\n", "\n").strip("\n").split("\n")
    assert lines[0].startswith("-----BEGIN PGP ") and lines[-1].startswith("-----END PGP ")
    i = 1
    while lines[i] != "":
        i += 1  # armor headers
    body = lines[i + 1:-1]
    crc = None
    if body and body[-1].startswith("="):
        crc = body.pop()
    data = base64.b64decode("".join(body), validate=True)
    if crc is not None:
        assert int.from_bytes(base64.b64decode(crc[1:]), "big") == crc24(data), "bad CRC"
    return data, crc is not None


def packets(data):
    i = 0
    while i < len(data):
        ctb = data[i]
        assert ctb & 0x80
        if ctb & 0x40:
            tag = ctb & 0x3F
            o = data[i + 1]
            if o < 192:
                n, hl = o, 2
            elif o < 224:
                n, hl = ((o - 192) << 8) + data[i + 2] + 192, 3
            elif o == 255:
                n, hl = int.from_bytes(data[i + 2:i + 6], "big"), 6
            else:
                raise ValueError("partial length in a key block")
        else:
            tag = (ctb >> 2) & 0x0F
            hl = 1 + (1, 2, 4)[ctb & 3]
            n = int.from_bytes(data[i + 1:i + hl], "big")
        yield tag, data[i + hl:i + hl + n]
        i += hl + n


def fingerprint(tag, body):
    ver = body[0]
    if ver == 6:
        if tag in (5, 7):
            body = body[:10 + int.from_bytes(body[6:10], "big")]
        return hashlib.sha256(b"\x9b" + len(body).to_bytes(4, "big") + body).hexdigest()
    if ver == 4:
        assert tag in (6, 14), "v4 secret packets not handled"
        return hashlib.sha1(b"\x99" + len(body).to_bytes(2, "big") + body).hexdigest()
    raise ValueError("key version %d" % ver)


def main(paths):
    for path in paths:
        data, has_crc = dearmor(open(path).read())
        print("# %s: %d octets, %s" % (path, len(data), "CRC" if has_crc else "no CRC"))
        for tag, body in packets(data):
            if tag in KEY_TAGS:
                print("%s v%d %s" % (KEY_TAGS[tag], body[0], fingerprint(tag, body).upper()))


if __name__ == "__main__":
    main(sys.argv[1:])
