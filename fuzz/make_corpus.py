#!/usr/bin/env python3
"""Seeds the fuzz corpora from the fixture keys: armored text for the armor
and pipeline targets, the decoded packet streams for the packets target.
Run from anywhere; it rewrites the seed-* files and leaves regression inputs
(named otherwise) alone."""
import base64
import pathlib

root = pathlib.Path(__file__).resolve().parent
data = root.parent / "tests" / "data"


def body(text):
    lines = text.replace("\r", "").split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith("-----BEGIN "))
    i = start + 1
    while lines[i].strip():
        i += 1
    out = []
    for l in lines[i + 1:]:
        if l.startswith("-----END ") or (len(l) == 5 and l.startswith("=")):
            break
        out.append(l.strip())
    return base64.b64decode("".join(out))


for target in ("armor", "packets", "pipeline"):
    d = root / "corpus" / target
    d.mkdir(parents=True, exist_ok=True)
    for old in d.glob("seed-*"):
        old.unlink()

for asc in sorted(data.glob("*/*.asc")):
    name = f"seed-{asc.parent.name}-{asc.stem}"
    text = asc.read_text()
    (root / "corpus" / "armor" / name).write_text(text)
    (root / "corpus" / "pipeline" / name).write_text(text)
    (root / "corpus" / "packets" / name).write_bytes(body(text))

# The store target: four header octets (the text limit, the mask of user IDs
# and subkeys, the trust and verified bits, the program's length), a program
# that builds a stored key and one stored again with real signatures, then
# packet octets read as keys. See store_fuzz.cc for the steps.
store = root / "corpus" / "store"
store.mkdir(parents=True, exist_ok=True)
for old in store.glob("seed-*"):
    old.unlink()

DEFAULT_LIMIT = 0xFF


def limit_octet(limit):
    return (limit - 128) // 24


# Fixture keys read from the packet octets: a certification by another key
# (also under a limit it does not fit whole), several user IDs, a revoked
# user ID, a signing subkey, and v6 keys.
for name, limit in [("keys/third-party-cert", DEFAULT_LIMIT),
                    ("keys/third-party-cert", limit_octet(700)),
                    ("keys/two-uids", DEFAULT_LIMIT),
                    ("keys/revoked-uid", DEFAULT_LIMIT),
                    ("keys/signing-subkey", DEFAULT_LIMIT),
                    ("v6/ed25519-x25519", DEFAULT_LIMIT),
                    ("v6/revoked-subkey", DEFAULT_LIMIT),
                    ("v6/no-uid", DEFAULT_LIMIT)]:
    octets = body((data / f"{name}.asc").read_text())
    header = bytes([limit, 0b01010110, 0b00000101, 0])
    stem = name.replace("/", "-")
    suffix = "" if limit == DEFAULT_LIMIT else f"-limit{limit}"
    (store / f"seed-{stem}{suffix}").write_bytes(header + octets)

# Programs. Pool keys: 0 and 1 v4 EdDSA, 2 v4 ECDH, 3 and 4 v6 Ed25519,
# 5 v6 X25519. Steps: 0 turn to the key stored again; 1 N a user ID; 2 S [K]
# T O a certification (S odd: by the primary, else by key K) of type T;
# 3 K a subkey; 4 F O its binding with flags F; 5 O its revocation; 6 T O a
# key signature; 7 T N a stray packet; 8 O and 9 O a self-certification.
# O is the options octet: the low nibble the creation time, 0x10 a broken
# signature.
programs = {
    # v4: two user IDs certified by v4 and v6 keys, two subkeys; stored
    # again with a new user ID, a new subkey and a new certification.
    "v4-certified": [0,
                     1, 0, 8, 0x02, 2, 0, 1, 0, 0x03, 2, 0, 4, 1, 0x05,
                     1, 1, 8, 0x04, 2, 0, 1, 2, 0x06,
                     3, 2, 4, 0x0C, 0x01, 3, 1, 4, 0x02, 0x02,
                     0,
                     1, 2, 8, 0x07, 2, 0, 4, 0, 0x08, 3, 2, 4, 0x0C, 0x09,
                     1, 0, 8, 0x0A, 2, 0, 1, 0, 0x0B],
    # v6: certified by v6 and v4 keys, an encryption subkey, a second
    # direct-key signature; stored again with a signing subkey, revoked.
    "v6-certified": [3,
                     1, 0, 9, 0x01, 2, 0, 4, 0, 0x02, 2, 0, 0, 1, 0x03,
                     3, 5, 4, 0x0C, 0x01, 6, 0, 0x04,
                     0,
                     1, 1, 9, 0x05, 3, 4, 4, 0x02, 0x05, 5, 0x06],
    # Stored again with a stray user attribute and a broken certification.
    "v4-stray": [1,
                 1, 0, 8, 0x01, 2, 0, 0, 0, 0x02,
                 0,
                 7, 2, 3, 2, 0, 0, 0, 0x13, 1, 3, 8, 0x04],
}
for name, program in programs.items():
    for limit in (DEFAULT_LIMIT, limit_octet(1500)):
        header = bytes([limit, 0b10110101, 0b00000110, len(program)])
        suffix = "" if limit == DEFAULT_LIMIT else f"-limit{limit}"
        (store / f"seed-program-{name}{suffix}").write_bytes(header + bytes(program))

# A built key and a fixture key in one input, so that one is merged into the
# other's primary key; and stored texts the store did not write: a private
# key block, and a public one whose armor went bad.
program = programs["v4-certified"]
(store / "seed-program-v4-certified-and-keys-two-uids").write_bytes(
    bytes([DEFAULT_LIMIT, 0b10110101, 0b00000110, len(program)]) + bytes(program)
    + body((data / "keys/two-uids.asc").read_text()))


def bad_armor(name):
    lines = (data / f"{name}.asc").read_text().split("\n")
    lines[4] = "*" + lines[4][1:]
    return "\n".join(lines)


program = programs["v6-certified"]
for name, text in [("keys-ed25519-secret", (data / "keys/ed25519-secret.asc").read_text()),
                   ("keys-third-party-cert-bad-armor", bad_armor("keys/third-party-cert"))]:
    (store / f"seed-program-v6-certified-and-text-{name}").write_bytes(
        bytes([DEFAULT_LIMIT, 0b10110101, 0b00000110, len(program)]) + bytes(program)
        + b"\n" + text.encode())
