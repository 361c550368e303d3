#!/bin/sh
# dumps.sh: makes two dumps of keys with GnuPG (once), then runs keyconv over
# each and sets its speed beside the crypto limit measured in the same run.
#
#   bench/dumps.sh [BUILD_DIR]     (default: build)
#
# The dumps, in $DUMPS (default /tmp/keyserver-dumps, outside the repository;
# they are large and never committed):
#   ed25519-N.asc   N keys of the built-in key's shape: an Ed25519 primary key,
#                   one user ID, a Curve25519 encryption subkey, an Ed25519
#                   signing subkey (with its back-signature) and an Ed25519
#                   authentication subkey. Reading one takes 5 checks.
#   rsa3072-N.asc   N RSA-3072 keys with one user ID and one RSA-3072
#                   encryption subkey. Reading one takes 2 checks.
# GnuPG makes keys slowly, so it makes ED_KEYS and RSA_KEYS distinct keys and
# the dumps repeat them up to N keys (the reader checks every copy anyway).
#
# For each dump and each value in JOBS it runs
#   keyconv --jsonl --jobs J --quiet DUMP > /dev/null
# RUNS times (default 3) under /usr/bin/time -v, each run right after a
# measurement of the crypto limit: crypto_limit's checks per second through
# the reader's own calls, single thread (BM_Ed25519Key, BM_RsaKey/3072),
# divided by the checks per key. At --jobs J keyconv reads the dump J times
# over, so that every run lasts about as long: a run of a fraction of a
# second is timed mostly by its start and its last keys. It prints, of the
# run of the median ratio, keys/s, the limit in keys/s and keys/s divided by
# it; and the largest peak RSS. At --jobs 1 the ratio is the share of the
# time the checks take; above 1 job it also counts the threads ("per job"
# divides it by J), and "of linear" is keys/s divided by J times the keys/s
# at --jobs 1. Each dump's records are counted once, in a run of its own.
#
# Environment: DUMPS, N (default 20000; ED_N and RSA_N set it for one dump:
# a larger RSA dump keeps runs on many threads long enough to time), ED_KEYS
# (default 200), RSA_KEYS (default 50), JOBS (default "1 2 $(nproc)"), RUNS
# (default 3).
set -eu

build=${1:-build}
dumps=${DUMPS:-/tmp/keyserver-dumps}
n=${N:-20000}
ed_n=${ED_N:-$n}
rsa_n=${RSA_N:-$n}
ed_keys=${ED_KEYS:-200}
rsa_keys=${RSA_KEYS:-50}
jobs=${JOBS:-"1 2 $(nproc)"}
runs=${RUNS:-3}
keyconv=$build/bin/keyconv
limit_bin=$build/bench/crypto_limit

command -v gpg >/dev/null || { echo "dumps.sh: gpg not found" >&2; exit 2; }
mkdir -p "$dumps"

work=$(mktemp -d)
cleanup() {
  [ -d "$work/home" ] && gpgconf --homedir "$work/home" --kill all
  rm -rf "$work"
}
trap cleanup EXIT

g() {
  gpg --batch --no-tty --pinentry-mode loopback --passphrase '' \
      --cert-digest-algo SHA512 --digest-algo SHA512 \
      --no-comments --no-emit-version "$@"
}

# new_home: a fresh, empty GnuPG home.
new_home() {
  [ -d "$work/home" ] && gpgconf --homedir "$work/home" --kill all
  rm -rf "$work/home"
  mkdir -m 700 "$work/home"
  export GNUPGHOME="$work/home"
}

# batch COUNT KIND: a parameter file for COUNT keys of KIND (ed25519, rsa3072),
# each with its encryption subkey.
batch() {
  i=1
  echo '%no-protection'
  while [ "$i" -le "$1" ]; do
    if [ "$2" = ed25519 ]; then
      printf 'Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: cert,sign\n'
      printf 'Subkey-Type: ecdh\nSubkey-Curve: cv25519\nSubkey-Usage: encrypt\n'
    else
      printf 'Key-Type: RSA\nKey-Length: 3072\nKey-Usage: cert,sign\n'
      printf 'Subkey-Type: RSA\nSubkey-Length: 3072\nSubkey-Usage: encrypt\n'
    fi
    printf 'Name-Real: Dump User %s\nName-Comment: %s\nName-Email: user%s@dump.example\n' \
           "$i" "$2" "$i"
    printf 'Expire-Date: 5y\n%%commit\n'
    i=$((i + 1))
  done
}

# make_keys KIND COUNT OUT: COUNT distinct keys of KIND, armored into OUT.
make_keys() {
  echo "dumps.sh: making $2 $1 keys with gpg (once)" >&2
  new_home
  batch "$2" "$1" > "$work/params"
  g --generate-key "$work/params" 2>/dev/null
  if [ "$1" = ed25519 ]; then
    g --with-colons --list-keys 2>/dev/null | awk -F: '/^pub/ {p = 1} /^fpr/ && p {print $10; p = 0}' |
    while read -r fpr; do
      g --quick-add-key "$fpr" ed25519 sign 5y </dev/null 2>/dev/null
      g --quick-add-key "$fpr" ed25519 auth 5y </dev/null 2>/dev/null
    done
  fi
  g --armor --export > "$3.tmp"
  mv "$3.tmp" "$3"
}

# make_dump KIND COUNT TOTAL: prints the path of the dump of KIND with at
# least TOTAL keys (whole copies of the COUNT distinct ones), making what is
# missing.
make_dump() {
  keys=$dumps/$1-keys-$2.asc
  [ -s "$keys" ] || make_keys "$1" "$2" "$keys"
  copies=$(( ($3 + $2 - 1) / $2 ))
  total=$((copies * $2))
  dump=$dumps/$1-$total.asc
  if [ ! -s "$dump" ]; then
    i=0
    while [ "$i" -lt "$copies" ]; do cat "$keys"; i=$((i + 1)); done > "$dump.tmp"
    mv "$dump.tmp" "$dump"
  fi
  echo "$dump $total"
}

set -- $(make_dump ed25519 "$ed_keys" "$ed_n")
ed_dump=$1 ed_total=$2
set -- $(make_dump rsa3072 "$rsa_keys" "$rsa_n")
rsa_dump=$1 rsa_total=$2
echo "dumps: $ed_dump ($ed_total keys), $rsa_dump ($rsa_total keys)"

if [ ! -x "$keyconv" ]; then
  echo "dumps.sh: $keyconv not built; nothing to measure" >&2
  exit 0
fi
[ -x "$limit_bin" ] || { echo "dumps.sh: $limit_bin not built" >&2; exit 2; }

# limit_now BENCHMARK: the crypto limit, now, in checks per second of one
# thread.
limit_now() {
  "$limit_bin" --benchmark_filter="^$1\$" --benchmark_min_time=0.5 --benchmark_format=csv \
      2>/dev/null | awk -F, -v name="\"$1\"" '$1 == name {print $7}'
}

printf '%-8s %5s %8s %10s %10s %10s %8s %8s %10s\n' \
    dump jobs keys keys/s "limit" "peak MiB" ratio "per job" "of linear"
# run NAME DUMP KEYS CHECKS_PER_KEY BENCHMARK: RUNS runs at each --jobs, each
# right after a measurement of the limit, so that both meet the machine in
# the same state; a shared machine's speed drifts by several per cent from
# one minute to the next. Runs are timed by the nanosecond clock (time -v
# counts hundredths, too coarse for a run of a third of a second). The run of
# the median ratio is shown, with the largest peak memory of all runs.
run() {
  single=
  # Every key makes one record. The count is checked here, once, and not in
  # the timed runs, where a program counting the lines would take a share of
  # the cores that keyconv is timed on when it has a job for each.
  last_jobs=$(for j in $jobs; do echo "$j"; done | tail -n 1)
  lines=$("$keyconv" --jsonl --jobs "$last_jobs" --quiet "$2" | wc -l)
  if [ "$lines" != "$3" ]; then
    echo "dumps.sh: keyconv on $2: $lines records for $3 keys" >&2
    exit 1
  fi
  for j in $jobs; do
    : > "$work/runs"
    keys=$(($3 * j))
    inputs=$(i=0; while [ "$i" -lt "$j" ]; do printf '%s ' "$2"; i=$((i + 1)); done)
    r=0
    while [ "$r" -lt "$runs" ]; do
      limit=$(limit_now "$5")
      [ -n "$limit" ] || { echo "dumps.sh: crypto_limit gave no figure for $5" >&2; exit 1; }
      start=$(date +%s%N)
      # shellcheck disable=SC2086  # one argument per reading of the dump
      /usr/bin/time -v -o "$work/time" "$keyconv" --jsonl --jobs "$j" --quiet $inputs > /dev/null
      end=$(date +%s%N)
      status=$(sed -n 's/^[[:space:]]*Exit status: //p' "$work/time")
      if [ "$status" != 0 ]; then
        echo "dumps.sh: keyconv on $2 at --jobs $j: exit status $status" >&2
        exit 1
      fi
      rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
      awk -v keys="$keys" -v v="$4" -v limit="$limit" -v ns="$((end - start))" -v rss="$rss" 'BEGIN {
        rate = keys / (ns / 1e9)
        printf "%.6f %.1f %.1f %d\n", rate / (limit / v), rate, limit / v, rss
      }' >> "$work/runs"
      r=$((r + 1))
    done
    line=$(sort -n "$work/runs" | awk -v name="$1" -v j="$j" -v keys="$keys" -v single="$single" '
      { ratio[NR] = $1; rate[NR] = $2; limit[NR] = $3; if ($4 > rss) rss = $4 }
      END {
        m = int((NR + 1) / 2)
        linear = single == "" ? "-" : sprintf("%.3f", rate[m] / (j * single))
        printf "%-8s %5d %8d %10.0f %10.0f %10.1f %8.3f %8.3f %10s %.1f\n",
               name, j, keys, rate[m], limit[m], rss / 1024, ratio[m], ratio[m] / j, linear, rate[m]
      }')
    echo "${line% *}"
    if [ "$j" = 1 ]; then single=${line##* }; fi
  done
}
run ed25519 "$ed_dump" "$ed_total" 5 BM_Ed25519Key
run rsa3072 "$rsa_dump" "$rsa_total" 2 BM_RsaKey/3072
