#!/bin/sh
# scale.sh: keystore load at the size of the key server network, beside
# `sks build` of the same keys and keyconv at the same jobs, in one run.
#
#   bench/scale.sh [BUILD_DIR]
#
# For each size N of SIZES: a dump of N distinct keys of the built-in key's
# shape (make_dump); keyconv --jobs JOBS over it; for each backend and each
# keystore (BUILD_DIR's, and BEFORE's when set, an older keystore to set
# beside it), a load --jobs JOBS into an empty store, then the same dump
# into a store already holding BASE other keys (0: not run); `sks build` of
# the same keys (exported from the first SQLite store as a binary dump), when
# sks is installed. Each row: seconds, keys/s, peak resident set, and the
# store's bytes per key. Then the lookups on the store just loaded
# (store_bench's LoadedGetByFingerprint and LoadedFindByAddress, p50 and p99
# in microseconds, on 2000 keys spread over the dump).
#
# Disk: a dump is about 1.3 KB a key, a store 1.9-2.5 KB a key and an SKS
# database about as much; 5M keys take some 6 GB of dump and 10 GB a store.
# The script checks the free space of SCALE_DIR first and deletes every
# dump and store it made as it goes (KEEP=1 keeps the dumps for a next run).
# SKS's Debian package writes its database under /var/lib/sks/DB whatever
# its -basedir says: that folder is removed before and after each build.
#
# Environment: SIZES (default "100000 1000000"), JOBS (15), BACKENDS
# ("sqlite postgres"), BASE (1000000), BEFORE (unset), SCALE_DIR
# (/var/tmp/keystore-scale), KEEP (unset).
set -eu

build=$(cd "${1:-build}" && pwd)
sizes=${SIZES:-"100000 1000000"}
jobs=${JOBS:-15}
backends=${BACKENDS:-"sqlite postgres"}
base=${BASE:-1000000}
before=${BEFORE:-}
dir=${SCALE_DIR:-/var/tmp/keystore-scale}
here=$(cd "$(dirname "$0")/.." && pwd)
keystore=$build/bin/keystore
keyconv=$build/bin/keyconv
measure=$build/bench/measure
for tool in "$keystore" "$keyconv" "$measure" "$build/bench/make_dump" "$build/bench/store_bench"; do
  [ -x "$tool" ] || { echo "scale.sh: build $tool first" >&2; exit 2; }
done
sks=$(command -v sks || true)
[ -n "$sks" ] || echo "scale.sh: sks is not installed (apt-get install sks): no SKS rows" >&2

mkdir -p "$dir"
largest=0
for n in $sizes; do [ "$n" -gt "$largest" ] && largest=$n; done
# A dump and its base, two stores at once and the SKS database, 8 KB a key.
need_kb=$(( (largest + base) * 8 ))
free_kb=$(df -Pk "$dir" | awk 'NR == 2 {print $4}')
if [ "$free_kb" -lt "$need_kb" ]; then
  echo "scale.sh: $dir has $((free_kb / 1048576)) GB free, the run needs $((need_kb / 1048576)) GB" >&2
  exit 2
fi

pg_dir=$(mktemp -u /tmp/keystore-scale-pg.XXXXXX)
cleanup() {
  [ -d "$pg_dir" ] && "$here/tests/store/backends/postgres_server.sh" stop "$pg_dir" >/dev/null 2>&1
  rm -rf "$dir"/store-* "$dir"/sks-* "$dir"/keys-* "$dir"/*.pgp
  [ -n "${KEEP:-}" ] || rm -f "$dir"/distinct-*.asc "$dir"/base-*.asc
  [ -n "$sks" ] && rm -rf /var/lib/sks/DB
  true
}
trap cleanup EXIT
case " $backends " in
  *" postgres "*)
    "$here/tests/store/backends/postgres_server.sh" start "$pg_dir" >/dev/null
    admin="postgresql:///postgres?host=$pg_dir&user=keystore"
    ;;
esac

count=0
# fresh_store BACKEND: sets url to a new, empty store.
fresh_store() {
  count=$((count + 1))
  if [ "$1" = sqlite ]; then
    url="sqlite:$dir/store-$count.db"
  else
    psql -q -d "$admin" -c "CREATE DATABASE scale_$count" >/dev/null
    url="postgresql:///scale_$count?host=$pg_dir&user=keystore"
  fi
}
# drop_store BACKEND: removes the store at url.
drop_store() {
  if [ "$1" = sqlite ]; then
    rm -f "${url#sqlite:}" "${url#sqlite:}-wal" "${url#sqlite:}-shm"
  else
    psql -q -d "$admin" -c "DROP DATABASE scale_$count" >/dev/null
  fi
}
# store_bytes BACKEND: the size of the store at url.
store_bytes() {
  if [ "$1" = sqlite ]; then
    du -cb "${url#sqlite:}"* | tail -n 1 | cut -f 1
  else
    psql -tA -d "$url" -c "SELECT pg_database_size(current_database())"
  fi
}
# timed COMMAND...: sets secs and peak (MB) of one run; fails when it does.
timed() {
  set -- $("$measure" "$@" 2>&1 >/dev/null | tail -n 1)
  [ "$3" = 0 ] || { echo "scale.sh: a run ended with status $3" >&2; exit 1; }
  secs=$1
  peak=$(($2 / 1024))
}
dump() {
  [ -s "$dir/distinct-$1.asc" ] || {
    echo "scale.sh: making $1 distinct keys" >&2
    "$build/bench/make_dump" "$1" "$dir/distinct-$1.asc.tmp" "$jobs" >/dev/null
    mv "$dir/distinct-$1.asc.tmp" "$dir/distinct-$1.asc"
  }
}
row() {  # what N secs peak bytes
  printf '%-34s %9s %8s %9s %8s %10s\n' "$1" "$2" "$3" \
    "$(awk -v n="$2" -v s="$3" 'BEGIN {printf "%.0f", n / s}')" "$4" \
    "$([ -n "$5" ] && awk -v n="$2" -v b="$5" 'BEGIN {printf "%.0f", b / n}')"
}
# lookups: p50 and p99 of gets and finds on the store at url.
lookups() {
  env LOOKUP_STORE="$url" LOOKUP_KEYS="$dir/keys-$n" "$build/bench/store_bench" \
    --benchmark_filter='^Loaded' --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR == 1 {for (i = 1; i <= NF; i++) c[$i] = i}
      /^"Loaded/ {name = $1; gsub(/"|\/.*/, "", name)
        printf "  %s p50 %.0f us, p99 %.0f us\n", name, $c["\"p50_us\""], $c["\"p99_us\""]}'
}

[ "$base" -gt 0 ] && dump "$base" && mv "$dir/distinct-$base.asc" "$dir/base-$base.asc"
echo "$(nproc) cores; jobs $jobs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %9s %8s %9s %8s %10s\n' run keys seconds "keys/s" "peak MB" "bytes/key"
for n in $sizes; do
  dump "$n"
  input=$dir/distinct-$n.asc
  timed "$keyconv" --jobs "$jobs" --jsonl --quiet -o /dev/null "$input"
  row "keyconv" "$n" "$secs" "$peak" ""
  # 2000 keys spread over the dump: their fingerprints and addresses.
  "$keyconv" --jobs "$jobs" --jsonl --quiet "$input" |
    awk -v step=$((n / 2000 > 0 ? n / 2000 : 1)) 'NR % step == 1' |
    sed -n 's/.*"Fingerprint":"\([0-9A-F]*\)".*"Email":"\([^"]*\)".*/\1 \2/p' > "$dir/keys-$n"
  for backend in $backends; do
    for which in after ${before:+before}; do
      program=$keystore
      [ "$which" = before ] && program=$before
      fresh_store "$backend"
      timed "$program" --store "$url" load --jobs "$jobs" --quiet "$input"
      row "$backend $which, empty store" "$n" "$secs" "$peak" "$(store_bytes "$backend")"
      [ "$which" = after ] && lookups
      if [ "$backend" = sqlite ] && [ "$which" = after ] && [ -n "$sks" ] &&
        [ ! -e "$dir/sks-$n.pgp" ]; then
        "$keystore" --store "$url" export --binary --quiet -o "$dir/sks-$n.pgp"
      fi
      drop_store "$backend"
      if [ "$base" -gt 0 ]; then
        fresh_store "$backend"
        "$program" --store "$url" load --jobs "$jobs" --quiet "$dir/base-$base.asc"
        timed "$program" --store "$url" load --jobs "$jobs" --quiet "$input"
        row "$backend $which, over $base" "$n" "$secs" "$peak" ""
        drop_store "$backend"
      fi
    done
  done
  if [ -n "$sks" ] && [ -e "$dir/sks-$n.pgp" ]; then
    rm -rf /var/lib/sks/DB "$dir/sks-$n"
    mkdir -p "$dir/sks-$n"
    (cd "$dir/sks-$n" && timed "$sks" build "$dir/sks-$n.pgp" -n 10 -cache 100 -stdoutlog &&
      row "sks build" "$n" "$secs" "$peak" "$(du -sb /var/lib/sks/DB | cut -f 1)")
    rm -rf /var/lib/sks/DB "$dir/sks-$n" "$dir/sks-$n.pgp"
  fi
  [ -n "${KEEP:-}" ] || rm -f "$input"
done
