#!/bin/sh
# store.sh: keystore load beside keyconv, on the same input at the same jobs,
# in one run; then a re-load of the unchanged input, and peak memory at two
# dump sizes.
#
#   bench/store.sh [BUILD_DIR]     (default: build)
#
# Inputs: $DUMPS/distinct-N.asc, N distinct keys of the built-in shape (made
# once by make_dump), and the Debian keyring (/usr/share/keyrings/
# debian-keyring.gpg, package debian-keyring), when it is installed.
#
# For each input and each value in JOBS, RUNS times (default 3), one after
# another: keyconv --jsonl --jobs J --quiet INPUT > /dev/null, then keystore
# load --jobs J --quiet INPUT into a new, empty store of each backend, then
# the same load again into that store (the re-load: every key unchanged). It
# prints the medians: keys/s of each, load over keyconv, first load over
# re-load, and the hours a dump of 6.13 million keys would take at that
# speed. PostgreSQL runs on a throwaway server (tests/store/backends/postgres_server.sh)
# unless BACKENDS leaves it out.
#
# Then, for the Debian keyring, what each engine needs to take in its keys'
# text at its plainest (store_bench's SqliteTextFloor and PostgresTextFloor,
# RUNS repetitions) beside the store putting the same keys into a new store
# (SqliteStoreOfInput, PostgresStoreOfInput), with keyconv's median time at
# $(nproc) jobs from the table: keyconv's time over a floor's is the highest
# load/keyconv ratio that engine leaves possible on that input.
#
# Then the merging path: the N keys loaded again with --trust into a store
# that holds them unverified, which merges every one.
#
# Last, store_bench: the rate of one writer (what bounds a load at any
# jobs, for a load commits on one thread), and the lookups (p50 and p99 per
# operation) on a store of STORE_BENCH_KEYS keys (default 200,000), of each
# backend.
#
# Then readers beside a writer: on a store of SMALL_N keys, `keystore get`
# of one stored key run one after another, each timed whole (the program's
# start included), while a `keystore load` of N more keys runs at full
# speed on every core: p50, p99 and the slowest, in milliseconds.
#
# Environment: DUMPS (default /tmp/keyserver-dumps), N (default 20000), JOBS
# (default "1 $(nproc)"), RUNS (default 3), BACKENDS (default "sqlite
# postgres"), SMALL_N (default 5000: the smaller dump of the memory rows).
# READERS_ONLY=1 runs only the readers beside a writer, and KEYSTORE names
# the keystore they run (default BUILD_DIR's), so that two builds can be
# set side by side.
set -eu

build=${1:-build}
dumps=${DUMPS:-/tmp/keyserver-dumps}
n=${N:-20000}
small_n=${SMALL_N:-5000}
jobs=${JOBS:-"1 $(nproc)"}
runs=${RUNS:-3}
backends=${BACKENDS:-"sqlite postgres"}
keyconv=$build/bin/keyconv
keystore=${KEYSTORE:-$build/bin/keystore}
measure=$build/bench/measure
here=$(cd "$(dirname "$0")/.." && pwd)

for tool in "$keyconv" "$keystore" "$measure" "$build/bench/make_dump" "$build/bench/store_bench"; do
  [ -x "$tool" ] || { echo "store.sh: build $tool first" >&2; exit 2; }
done
mkdir -p "$dumps"
for size in "$n" "$small_n"; do
  [ -s "$dumps/distinct-$size.asc" ] || {
    echo "store.sh: making $size distinct keys (once)" >&2
    "$build/bench/make_dump" "$size" "$dumps/distinct-$size.asc.tmp"
    mv "$dumps/distinct-$size.asc.tmp" "$dumps/distinct-$size.asc"
  }
done

work=$(mktemp -d)
# The server's directory lies outside $work, which only root may enter: under
# root the server runs as the postgres user.
pg_dir=$(mktemp -u /tmp/keystore-bench-pg.XXXXXX)
cleanup() {
  [ -d "$pg_dir" ] && "$here/tests/store/backends/postgres_server.sh" stop "$pg_dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
case " $backends " in
  *" postgres "*)
    "$here/tests/store/backends/postgres_server.sh" start "$pg_dir" >/dev/null
    admin="postgresql:///postgres?host=$pg_dir&user=keystore"
    ;;
esac

. "$here/bench/fresh_store.sh"

# timed COMMAND...: prints "seconds peak_rss_kib" of one run; fails when
# the command does.
timed() {
  line=$("$measure" "$@" 2>&1 >/dev/null | tail -n 1)
  set -- $line
  [ "$3" = 0 ] || { echo "store.sh: a run ended with status $3" >&2; exit 1; }
  echo "$1 $2"
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# readers_beside_a_load BACKEND: prints "gets p50 p99 max" (milliseconds)
# of gets run one after another while a load runs into the same store.
readers_beside_a_load() {
  url=$(fresh_store "$1")
  "$keystore" --store "$url" load --jobs "$(nproc)" --quiet "$dumps/distinct-$small_n.asc"
  fingerprint=$("$keyconv" --jsonl --quiet "$dumps/distinct-$small_n.asc" | head -n 1 |
    grep -o '"Fingerprint":"[0-9A-F]*"' | head -n 1 | cut -d'"' -f4)
  : > "$work/latency"
  "$keystore" --store "$url" load --jobs "$(nproc)" --quiet "$dumps/distinct-$n.asc" &
  loader=$!
  while kill -0 "$loader" 2>/dev/null; do
    start=$(date +%s%N)
    "$keystore" --store "$url" get "$fingerprint" > /dev/null ||
      { echo "store.sh: a get failed beside the load" >&2; exit 1; }
    echo $((($(date +%s%N) - start) / 1000)) >> "$work/latency"
  done
  wait "$loader"
  sort -n "$work/latency" | awk '{v[NR] = $1} END {
    printf "%d %.1f %.1f %.1f\n", NR, v[int((NR + 1) / 2)] / 1000, v[int(NR * 0.99 + 0.5)] / 1000,
           v[NR] / 1000 }'
}

readers() {
  echo "keystore get beside a load of $n keys at full speed ($(nproc) jobs), into a store of"
  echo "$small_n keys (ms, each get timed whole):"
  printf '  %-9s %6s %8s %8s %8s\n' backend gets p50 p99 max
  for backend in $backends; do
    set -- $(readers_beside_a_load "$backend")
    printf '  %-9s %6d %8s %8s %8s\n' "$backend" "$1" "$2" "$3" "$4"
  done
}

if [ "${READERS_ONLY:-}" = 1 ]; then
  readers
  exit 0
fi

inputs="$dumps/distinct-$n.asc"
debian=/usr/share/keyrings/debian-keyring.gpg
[ -s "$debian" ] && inputs="$inputs $debian"

printf '%-22s %4s %-9s %10s %10s %6s %10s %8s %8s\n' input jobs backend "keyconv/s" "load/s" \
  "ratio" "reload/s" "speedup" "6.13M h"
for input in $inputs; do
  keys=$("$keyconv" --jsonl --quiet "$input" | wc -l)
  for j in $jobs; do
    : > "$work/keyconv"
    for backend in $backends; do : > "$work/load-$backend"; : > "$work/reload-$backend"; done
    r=0
    while [ "$r" -lt "$runs" ]; do
      timed "$keyconv" --jsonl --jobs "$j" --quiet "$input" | cut -d' ' -f1 >> "$work/keyconv"
      for backend in $backends; do
        url=$(fresh_store "$backend")
        timed "$keystore" --store "$url" load --jobs "$j" --quiet "$input" | cut -d' ' -f1 \
          >> "$work/load-$backend"
        timed "$keystore" --store "$url" load --jobs "$j" --quiet "$input" | cut -d' ' -f1 \
          >> "$work/reload-$backend"
      done
      r=$((r + 1))
    done
    base=$(median < "$work/keyconv")
    if [ "$input" = "$debian" ] && [ "$j" = "$(nproc)" ]; then
      echo "$base" > "$work/keyconv-floor"
    fi
    for backend in $backends; do
      load=$(median < "$work/load-$backend")
      reload=$(median < "$work/reload-$backend")
      awk -v name="$(basename "$input")" -v j="$j" -v b="$backend" -v k="$keys" -v c="$base" \
          -v l="$load" -v r="$reload" 'BEGIN {
        printf "%-22s %4d %-9s %10.0f %10.0f %6.3f %10.0f %8.1f %8.2f\n", name, j, b, k / c, k / l,
               c / l, k / r, l / r, 6130000 / (k / l) / 3600 }'
    done
  done
done

if [ -s "$debian" ]; then
  if [ ! -s "$work/keyconv-floor" ]; then  # JOBS left out $(nproc)
    : > "$work/keyconv"
    r=0
    while [ "$r" -lt "$runs" ]; do
      timed "$keyconv" --jsonl --jobs "$(nproc)" --quiet "$debian" | cut -d' ' -f1 >> "$work/keyconv"
      r=$((r + 1))
    done
    median < "$work/keyconv" > "$work/keyconv-floor"
  fi
  base=$(cat "$work/keyconv-floor")
  pg_floor=
  filter=
  for backend in $backends; do
    case $backend in
      sqlite) filter="$filter|Sqlite(TextFloor|StoreOfInput)" ;;
      postgres) filter="$filter|Postgres(TextFloor|StoreOfInput)"; pg_floor=$(fresh_store postgres) ;;
    esac
  done
  FLOOR_INPUT=$debian KEYSTORE_BENCH_POSTGRES_FLOOR=$pg_floor TMPDIR=$work \
    "$build/bench/store_bench" --benchmark_filter="^(${filter#|})/" \
    --benchmark_repetitions="$runs" --benchmark_format=csv > "$work/floor.csv" 2> "$work/floor.err" ||
    { cat "$work/floor.err" >&2; exit 1; }
  # seconds NAME: the median of NAME's repetitions, in seconds.
  seconds() {
    awk -F, -v name="\"$1/" 'index($1, name) == 1 && $1 ~ /real_time"$/ {
      print $3 / ($5 == "ms" ? 1e3 : $5 == "us" ? 1e6 : $5 == "ns" ? 1e9 : 1) }' \
      "$work/floor.csv" | median
  }
  # floor_counter NAME: the value of counter NAME in the first row.
  floor_counter() {
    awk -F, -v name="\"$1\"" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i }
      NR == 2 { print $c }' "$work/floor.csv"
  }
  echo
  awk -v k="$(floor_counter keys)" -v mb="$(floor_counter text_MB)" -v c="$base" -v j="$(nproc)" -v r="$runs" \
    'BEGIN { printf "storing the text of debian-keyring.gpg (%d keys, %.1f MB), medians of %d:\n", k, mb, r
             printf "  keyconv --jsonl --jobs %d: %.3f s\n", j, c }'
  printf '  %-9s %10s %10s %14s %14s\n' backend "floor s" "store s" "keyconv/floor" "keyconv/store"
  for backend in $backends; do
    case $backend in
      sqlite) engine=Sqlite ;;
      postgres) engine=Postgres ;;
    esac
    awk -v b="$backend" -v c="$base" -v f="$(seconds "${engine}TextFloor")" \
        -v s="$(seconds "${engine}StoreOfInput")" 'BEGIN {
      printf "  %-9s %10.3f %10.3f %14.3f %14.3f\n", b, f, s, c / f, c / s }'
  done
fi

# Merges: the N keys loaded into a new store, then loaded again with
# --trust, which merges every key (each user ID becomes verified): the
# merging path, which reads each key and the union again.
echo
echo "merging: the $n keys loaded again with --trust into a store that holds them unverified,"
echo "--jobs $(nproc), medians of $runs:"
for backend in $backends; do
  : > "$work/merge-$backend"
  r=0
  while [ "$r" -lt "$runs" ]; do
    url=$(fresh_store "$backend")
    timed "$keystore" --store "$url" load --jobs "$(nproc)" --quiet "$dumps/distinct-$n.asc" >/dev/null
    timed "$keystore" --store "$url" load --trust --jobs "$(nproc)" --quiet \
      "$dumps/distinct-$n.asc" | cut -d' ' -f1 >> "$work/merge-$backend"
    r=$((r + 1))
  done
  awk -v b="$backend" -v k="$n" -v t="$(median < "$work/merge-$backend")" 'BEGIN {
    printf "  %-9s %8.2f s %10.0f keys/s\n", b, t, k / t }'
done

echo
echo "peak memory of load (KiB), --jobs $(nproc), by dump size:"
for backend in $backends; do
  for size in "$small_n" "$n"; do
    url=$(fresh_store "$backend")
    set -- $(timed "$keystore" --store "$url" load --jobs "$(nproc)" --quiet \
      "$dumps/distinct-$size.asc")
    printf '  %-9s %7d keys: %8d KiB\n' "$backend" "$size" "$2"
  done
done

echo
readers

echo
echo "one writer, batches of 1000 new keys of the built-in shape, and lookups on a store"
echo "of ${STORE_BENCH_KEYS:-200000} keys (store_bench):"
pg_bench=
pg_put=
case " $backends " in
  *" postgres "*) pg_bench=$(fresh_store postgres); pg_put=$(fresh_store postgres) ;;
esac
KEYSTORE_BENCH_POSTGRES=$pg_bench KEYSTORE_BENCH_POSTGRES_PUT=$pg_put TMPDIR=$work \
  "$build/bench/store_bench" 2>/dev/null | sed -n 's|/1/iterations:[0-9]*||p; s|/iterations:[0-9]*/real_time||p' |
  awk '/items_per_second/ {
    for (i = 1; i <= NF; i++) if ($i ~ /^items_per_second=/) { split($i, kv, "="); rate = kv[2] }
    sub(/\/s$/, "", rate)
    printf "  %-28s %s keys/s\n", $1, rate }
  /p50_us/ {
    for (i = 1; i <= NF; i++) if ($i ~ /^p(50|99)_us=/) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "  %-28s p50 %7.1f us  p99 %7.1f us\n", $1, v["p50_us"], v["p99_us"] }'
