#!/usr/bin/env python3
"""Copies the sample v6 certificate and secret key out of the RFC 9580 text.

usage: extract-rfc.py PATH/TO/rfc9580.txt

Writes rfc9580-a3-certificate.asc and rfc9580-a4-secret.asc beside this
file: the armored blocks of Appendix A.3 and A.4 with the three-space
indentation removed, lines joined by LF, ending in one LF. Also writes
their .expect files from the fingerprints stated in A.3, after checking
those against the SHA-256 v6 fingerprints of the decoded packets.
"""
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fpr  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def section(lines, title):
    # the appendix heading at column 0 (the table of contents is indented)
    start = lines.index(title)
    return lines[start + 1:]


def block(lines, kind):
    begin = lines.index("   -----BEGIN PGP %s-----" % kind)
    end = lines.index("   -----END PGP %s-----" % kind, begin)
    out = []
    for line in lines[begin:end + 1]:
        assert "\f" not in line, "page break inside the block"
        assert line == "" or line.startswith("   "), repr(line)
        out.append(line[3:])
    return "\n".join(out) + "\n"


def main(rfc):
    lines = open(rfc, encoding="utf-8").read().split("\n")
    a3 = section(lines, "A.3.  Sample Version 6 Certificate (Transferable Public Key)")
    a4 = section(lines, "A.4.  Sample Version 6 Secret Key (Transferable Secret Key)")

    # the two fingerprints stated in A.3, before its armored block
    text = "\n".join(a3[:a3.index("   -----BEGIN PGP PUBLIC KEY BLOCK-----")])
    stated = re.findall(r"^   ([0-9A-F]{64})$", text, re.M)
    assert len(stated) == 2, stated

    for name, lines_, kind in (("rfc9580-a3-certificate", a3, "PUBLIC KEY BLOCK"),
                               ("rfc9580-a4-secret", a4, "PRIVATE KEY BLOCK")):
        armored = block(lines_, kind)
        data, _ = fpr.dearmor(armored)
        got = [fpr.fingerprint(t, b).upper() for t, b in fpr.packets(data) if t in fpr.KEY_TAGS]
        assert got == stated, (name, got, stated)
        with open(os.path.join(HERE, name + ".asc"), "w") as f:
            f.write(armored)
        with open(os.path.join(HERE, name + ".expect"), "w") as f:
            f.write("key %s\nsub %s\n" % tuple(stated))
        print(name, "ok:", *stated)


if __name__ == "__main__":
    main(sys.argv[1])
