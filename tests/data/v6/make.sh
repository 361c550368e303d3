#!/bin/sh
# Makes every fixture of this directory (run once; the output is committed).
# Needs python3, node 20+ and npm; OpenPGP.js is installed into a throwaway
# directory and removed afterwards.
#
#   sh tests/data/v6/make.sh PATH/TO/rfc9580.txt
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rfc=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 "$here/extract-rfc.py" "$rfc"

npm install --prefix "$tmp" --no-audit --no-fund openpgp@6
OPENPGP_PREFIX="$tmp" node "$here/make.mjs"

# every key and subkey fingerprint in the .expect files must equal the one
# computed from the packet octets
for f in "$here"/*.asc; do
    python3 "$here/fpr.py" "$f" | sed -n 's/^\(key\|sec\) v[46] /key /p; s/^\(sub\|ssb\) v[46] /sub /p' > "$tmp/computed"
    grep -E '^(key|sub) ' "${f%.asc}.expect" | sed 's/ revoked$//' | diff -u - "$tmp/computed"
done
echo "fingerprints agree"
