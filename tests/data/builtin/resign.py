#!/usr/bin/env python3
"""Re-makes the self-signatures of a gpg-made ed25519 key in a fixed layout.

usage: resign.py PUBLIC.gpg SECRET.gpg OUT.gpg

PUBLIC.gpg and SECRET.gpg are the binary exports (gpg --export and
gpg --export-secret-keys, unprotected) of one v4 key laid out as the
built-in key: primary (EdDSA), user ID, certification, then subkey/binding
pairs. gpg 2.2 cannot write a preferred-AEAD subpacket, so the
certification is signed anew with:

  hashed:   key flags, pref sym, pref AEAD (2 = OCB), pref hash, pref zip,
            features 0x07, key server prefs, issuer fpr, creation time,
            key expiration time
  unhashed: issuer key ID

and each binding anew with hashed key flags, issuer fpr, creation time,
key expiration time, and unhashed [embedded back-signature], issuer key ID.
All values (times, flags, preferences) come from gpg's own signatures; the
embedded back-signature is kept byte for byte. Hash is SHA-512, as gpg used.
Needs python3 with the 'cryptography' package (for Ed25519).
"""
import hashlib
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def packets(data):
    i = 0
    while i < len(data):
        ctb = data[i]
        assert ctb & 0x80, "not a packet at %d" % i
        if ctb & 0x40:
            tag = ctb & 0x3F
            n = data[i + 1]
            assert n < 192, "only short new-format lengths handled"
            hl = 2
        else:
            tag = (ctb >> 2) & 0x0F
            lt = ctb & 3
            hl = 1 + (1, 2, 4)[lt]
            n = int.from_bytes(data[i + 1:i + hl], "big")
        yield tag, data[i + hl:i + hl + n]
        i += hl + n


def old_header(tag, n):
    if n < 256:
        return bytes([0x80 | tag << 2, n])
    return bytes([0x81 | tag << 2]) + n.to_bytes(2, "big")


def subpackets(area):
    out = []
    i = 0
    while i < len(area):
        n = area[i]
        assert n < 192
        out.append(area[i + 1:i + 1 + n])  # type octet (with flags) + data
        i += 1 + n
    return out


def subpacket(raw):
    return bytes([len(raw)]) + raw


def parse_sig(body):
    hl = int.from_bytes(body[4:6], "big")
    hashed = subpackets(body[6:6 + hl])
    ul = int.from_bytes(body[6 + hl:8 + hl], "big")
    unhashed = subpackets(body[8 + hl:8 + hl + ul])
    return body[1], hashed, unhashed


def by_type(subs):
    return {s[0] & 0x7F: s for s in subs}


def mpi(b):
    b = b.lstrip(b"\0")
    return (len(b) * 8 - (8 - b[0].bit_length())).to_bytes(2, "big") + b


def pubkey_len(body):
    # v4 EdDSA/ECDH: ver, time(4), algo, oid len, oid, MPI point [, kdf]
    i = 6
    i += 1 + body[i]
    bits = int.from_bytes(body[i:i + 2], "big")
    return i + 2 + (bits + 7) // 8


def seed_of(secret_body):
    i = pubkey_len(secret_body)
    assert secret_body[i] == 0, "secret key is protected"
    i += 1
    bits = int.from_bytes(secret_body[i:i + 2], "big")
    return secret_body[i + 2:i + 2 + (bits + 7) // 8].rjust(32, b"\0")


def sign(priv, sig_type, hashed, unhashed, prefix):
    harea = b"".join(subpacket(s) for s in hashed)
    head = bytes([4, sig_type, 22, 10]) + len(harea).to_bytes(2, "big") + harea
    trailer = b"\x04\xff" + len(head).to_bytes(4, "big")
    digest = hashlib.sha512(prefix + head + trailer).digest()
    sig = priv.sign(digest)
    uarea = b"".join(subpacket(s) for s in unhashed)
    return (head + len(uarea).to_bytes(2, "big") + uarea + digest[:2]
            + mpi(sig[:32]) + mpi(sig[32:]))


def key_prefix(body):
    return b"\x99" + len(body).to_bytes(2, "big") + body


def main(pub_path, sec_path, out_path):
    pub = list(packets(open(pub_path, "rb").read()))
    sec = list(packets(open(sec_path, "rb").read()))
    assert [t for t, _ in pub] == [6, 13, 2, 14, 2, 14, 2, 14, 2], [t for t, _ in pub]
    assert sec[0][0] == 5
    priv = Ed25519PrivateKey.from_private_bytes(seed_of(sec[0][1]))
    primary = pub[0][1]
    out = b""
    for idx, (tag, body) in enumerate(pub):
        if tag == 2:
            typ, hashed, unhashed = parse_sig(body)
            h, u = by_type(hashed), by_type(unhashed)
            if typ == 0x13:
                feat = bytes([h[30][0], 0x07])
                new_h = [h[27], h[11], bytes([34, 2]), h[21], h[22], feat, h[23],
                         h[33], h[2], h[9]]
                uid = pub[idx - 1][1]
                prefix = key_prefix(primary) + b"\xb4" + len(uid).to_bytes(4, "big") + uid
            else:
                assert typ == 0x18
                new_h = [h[27], h[33], h[2], h[9]]
                prefix = key_prefix(primary) + key_prefix(pub[idx - 1][1])
            assert len(new_h) >= len(hashed)
            new_u = ([u[32]] if 32 in u else []) + [u[16]]
            assert len(new_u) == len(unhashed)
            body = sign(priv, typ, new_h, new_u, prefix)
        out += old_header(tag, len(body)) + body
    open(out_path, "wb").write(out)


if __name__ == "__main__":
    main(*sys.argv[1:4])
