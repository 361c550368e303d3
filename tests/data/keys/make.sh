#!/bin/sh
# Makes the gpg key fixtures of this directory (run once; the output is
# committed, and re-running makes new keys with new fingerprints).
# Needs gpg 2.2. Keys have no passphrase and no expiration.
#
# Needs python3 for expect.py.
#
# For every NAME.asc it also writes NAME.expect: what gpg reports for the
# block, read back in a fresh home, one line per item in block order:
#   key <primary fingerprint>
#   uid <user ID text>          (" revoked" appended when revoked)
#   sub <subkey fingerprint>    (" revoked" appended when revoked)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
cleanup() {
    gpgconf --homedir "$tmp/home" --kill all
    rm -rf "$tmp"
}
trap cleanup EXIT
export GNUPGHOME="$tmp/home"
mkdir -m 700 "$GNUPGHOME"

g() {
    gpg --batch --no-tty --pinentry-mode loopback --passphrase '' \
        --no-comments --no-emit-version "$@"
}

# fingerprint of the key with this exact user ID
fpr_of() {
    g --with-colons --list-keys "=$1" | awk -F: '$1 == "pub" {p = 1; next} p && $1 == "fpr" {print $10; exit}'
}

# gen NAME UID PRIMARY-ALGO USAGE [SUB-ALGO SUB-USAGE]...
gen() {
    name=$1 uid=$2 algo=$3 usage=$4
    shift 4
    g --quick-gen-key "$uid" "$algo" "$usage" never
    f=$(fpr_of "$uid")
    while [ $# -ge 2 ]; do
        g --quick-add-key "$f" "$1" "$2" never
        shift 2
    done
    eval "fpr_$name=$f"
}

export_pub() { # NAME FPR...
    name=$1
    shift
    g --armor --export "$@" > "$here/$name.asc"
}

gen rsa 'RSA Key (2048) <rsa2048@example.org>' rsa2048 cert,sign rsa2048 encr
gen dsa 'DSA Elgamal <dsa2048@example.org>' dsa2048 cert,sign elg2048 encr
gen p256 'NIST P-256 <nistp256@example.org>' nistp256 cert,sign nistp256 encr
gen p384 'NIST P-384 <nistp384@example.org>' nistp384 cert,sign nistp384 encr
gen p521 'NIST P-521 <nistp521@example.org>' nistp521 cert,sign nistp521 encr
gen bp256 'Brainpool P256 <bp256@example.org>' brainpoolP256r1 cert,sign brainpoolP256r1 encr
gen bp384 'Brainpool P384 <bp384@example.org>' brainpoolP384r1 cert,sign brainpoolP384r1 encr
gen bp512 'Brainpool P512 <bp512@example.org>' brainpoolP512r1 cert,sign brainpoolP512r1 encr
gen ed 'Ed Curve (25519) <ed25519@example.org>' ed25519 cert,sign cv25519 encr

export_pub rsa2048 "$fpr_rsa"
export_pub dsa2048-elg2048 "$fpr_dsa"
export_pub nistp256 "$fpr_p256"
export_pub nistp384 "$fpr_p384"
export_pub nistp521 "$fpr_p521"
export_pub brainpoolp256r1 "$fpr_bp256"
export_pub brainpoolp384r1 "$fpr_bp384"
export_pub brainpoolp512r1 "$fpr_bp512"
export_pub ed25519-cv25519 "$fpr_ed"

g --armor --export-secret-keys "$fpr_rsa" > "$here/rsa2048-secret.asc"
g --armor --export-secret-keys "$fpr_ed" > "$here/ed25519-secret.asc"

# two user IDs
gen two 'Two Uids <first@example.org>' ed25519 cert,sign cv25519 encr
g --quick-add-uid "$fpr_two" 'Two Uids (second) <second@example.org>'
export_pub two-uids "$fpr_two"

# two user IDs, the second revoked
gen ruid 'Revoked Uid <kept@example.org>' ed25519 cert,sign cv25519 encr
g --quick-add-uid "$fpr_ruid" 'Revoked Uid <gone@example.org>'
g --quick-revoke-uid "$fpr_ruid" 'Revoked Uid <gone@example.org>'
export_pub revoked-uid "$fpr_ruid"

# encryption subkey revoked (reason 0, no description)
gen rsub 'Revoked Subkey <rsub@example.org>' ed25519 cert,sign cv25519 encr
printf 'key 1\nrevkey\ny\n0\n\ny\nsave\n' |
    g --command-fd 0 --status-fd 2 --edit-key "$fpr_rsub"
export_pub revoked-subkey "$fpr_rsub"

# user ID certified by a second key; the certifier is not exported
gen tpc 'Certified Key <certified@example.org>' ed25519 cert,sign cv25519 encr
gen tpsigner 'Certifier <certifier@example.org>' ed25519 cert,sign
g --local-user "$fpr_tpsigner" --quick-sign-key "$fpr_tpc"
export_pub third-party-cert "$fpr_tpc"

# two keys in one armored block
gen one 'First Of Two <one@example.org>' ed25519 cert,sign cv25519 encr
gen other 'Second Of Two <other@example.org>' nistp256 cert,sign nistp256 encr
export_pub two-keys "$fpr_one" "$fpr_other"

# rsa signing subkey: its binding carries an embedded back-signature
gen sigsub 'Signing Subkey <sigsub@example.org>' rsa2048 cert rsa2048 sign
export_pub signing-subkey "$fpr_sigsub"

# expectations, each read back in a fresh home (see expect.py)
for f in "$here"/*.asc; do
    python3 "$here/expect.py" "$f" > "${f%.asc}.expect"
done
