#!/usr/bin/env python3
"""Writes what gpg reports for an armored key block, in block order.

usage: expect.py NAME.asc > NAME.expect

Runs gpg in a fresh home: --show-keys --with-colons gives fingerprints and
revocation state, --list-packets gives the order of user IDs and subkeys in
the block. (gpg lists the primary user ID first, which need not be the block
order.) Every item gpg lists must appear in the block and the other way
round. Output lines:

  key <primary fingerprint>
  uid <user ID text>          (" revoked" appended when revoked)
  sub <subkey fingerprint>    (" revoked" appended when revoked)
"""
import re
import subprocess
import sys
import tempfile


def gpg(home, *args):
    return subprocess.run(["gpg", "--homedir", home, "--batch", "--no-tty", *args],
                          check=True, capture_output=True, text=True).stdout


def unescape(s):
    return re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), s)


def main(path):
    with tempfile.TemporaryDirectory() as home:
        colons = gpg(home, "--with-colons", "--show-keys", path)
        packets = gpg(home, "--list-packets", path)

    keys = {}
    cur = item = None
    for line in colons.splitlines():
        f = line.split(":")
        if f[0] in ("pub", "sec"):
            cur = {"revoked": f[1] == "r", "uids": {}, "subs": {}, "listed": []}
            item = ("key", f[1] == "r")
        elif f[0] in ("sub", "ssb"):
            item = ("sub", f[1] == "r")
        elif f[0] == "fpr" and item:
            kind, rev = item
            if kind == "key":
                cur["fpr"] = f[9]
                keys[f[9][-16:]] = cur
            else:
                cur["subs"][f[9][-16:]] = (f[9], rev)
                cur["listed"].append(("sub", f[9][-16:]))
            item = None
        elif f[0] == "uid":
            text = unescape(f[9])
            cur["uids"][text] = f[1] == "r"
            cur["listed"].append(("uid", text))

    out = []
    cur = None
    pending = None
    order = []
    for line in packets.splitlines():
        if line.startswith((":public key packet:", ":secret key packet:")):
            pending = "key"
        elif line.startswith((":public sub key packet:", ":secret sub key packet:")):
            pending = "sub"
        elif pending and line.strip().startswith("keyid:"):
            kid = line.split()[-1]
            if pending == "key":
                if cur:
                    order.append(cur)
                cur = keys.pop(kid)
                cur["block"] = []
                out.append("key " + cur["fpr"] + (" revoked" if cur["revoked"] else ""))
            else:
                fpr, rev = cur["subs"].pop(kid)
                cur["block"].append(("sub", kid))
                out.append("sub " + fpr + (" revoked" if rev else ""))
            pending = None
        elif line.startswith(":user ID packet: "):
            text = line[len(':user ID packet: "'):-1]
            text = unescape(text)
            rev = cur["uids"].pop(text)
            cur["block"].append(("uid", text))
            out.append("uid " + text + (" revoked" if rev else ""))
    if cur:
        order.append(cur)
    assert not keys, "keys listed by gpg but not in the block: %s" % list(keys)
    for k in order:
        assert not k["uids"] and not k["subs"], "items not in the block: %s" % k
        if k["listed"] != k["block"]:
            print("%s: gpg lists %s in block order %s" % (path, k["listed"], k["block"]),
                  file=sys.stderr)
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
