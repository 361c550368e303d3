#!/bin/sh
# Makes the built-in key block of the test command (run once; the output is
# committed, and internal/cmd/test/main.cc holds the same text). Needs gpg 2.2
# and python3 (with 'cryptography' for resign.py).
#
#   key.asc  a key made by gpg, its self-signatures re-made by resign.py so
#            that the certification also carries a preferred-AEAD subpacket
#            and features 0x07 (gpg 2.2 cannot write either); armored by gpg
#            after a fresh import, final line feed removed
#
# The file is checked by check.py.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
cleanup() {
    for h in "$tmp/home" "$tmp/check"; do
        [ -d "$h" ] && gpgconf --homedir "$h" --kill all
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# 38 octets: two-word name, one-word comment, address; one "<", ">", "@".
uid='Alice Baker (test) <alice@key.example>'
test "$(printf %s "$uid" | wc -c)" -eq 38

export GNUPGHOME="$tmp/home"
mkdir -m 700 "$GNUPGHOME"
g() {
    gpg --batch --no-tty --pinentry-mode loopback --passphrase '' \
        --cert-digest-algo SHA512 --digest-algo SHA512 \
        --no-comments --no-emit-version "$@"
}

g --quick-gen-key "$uid" ed25519 cert,sign 5y
fpr=$(g --with-colons --list-keys | awk -F: '/^fpr/ {print $10; exit}')
g --quick-add-key "$fpr" cv25519 encr 5y
g --quick-add-key "$fpr" ed25519 sign 5y
g --quick-add-key "$fpr" ed25519 auth 5y

g --export "$fpr" > "$tmp/pub.gpg"
g --export-secret-keys "$fpr" > "$tmp/sec.gpg"
python3 "$here/resign.py" "$tmp/pub.gpg" "$tmp/sec.gpg" "$tmp/resigned.gpg"

# gpg must accept every re-made signature, back-signature included
export GNUPGHOME="$tmp/check"
mkdir -m 700 "$GNUPGHOME"
g --import "$tmp/resigned.gpg"
g --check-sigs "$fpr"
g --check-sigs --with-colons "$fpr" | awk -F: '$1 == "sig" && $2 != "!" {bad = 1} END {exit bad}'
g --armor --export "$fpr" > "$tmp/resigned.asc"
# the export must hold exactly the packets resign.py wrote
g --export "$fpr" | cmp - "$tmp/resigned.gpg"
# strip exactly the final line feed
head -c -1 "$tmp/resigned.asc" > "$here/key.asc"

python3 "$here/check.py" "$here/key.asc"
g --list-packets "$here/key.asc"
echo "fingerprint: $fpr"
