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
