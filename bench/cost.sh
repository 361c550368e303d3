#!/bin/sh
# cost.sh: runs every case of the cost program at N and 10 N, one fresh
# process each, and prints how time and peak heap grow. A linear case shows
# ratios near 10; a time ratio above 13 or a memory ratio above 12 is marked.
# Then it feeds keyconv crafted streams through a pipe at N and 10 N, with
# --max-key-size 16M so that both sizes pass the limit: time should grow
# tenfold and the peak resident set not at all (a peak ratio above 1.5 is
# marked).
#
#   bench/cost.sh [COST_BINARY]     (default: build/bench/cost)
#
# Environment: REPEAT (runs per case, best time kept; default 3); KEYCONV
# (default: build/bin/keyconv); MEASURE (default: build/bench/measure);
# KEYCONV_N (MiB of the N rows; default 32); KEYCONV_ARGS (default
# "--max-key-size 16M"); ROWS (cost, keyconv or both,
# the default).
set -eu

cost=${1:-build/bench/cost}
repeat=${REPEAT:-3}
[ -x "$cost" ] || { echo "cost.sh: $cost is not an executable (build the cost target)" >&2; exit 2; }

# case  N  10N
cases='
certifications 10000 100000
user_ids 1000 10000
subkeys 1000 10000
long_user_id 1Mi 10Mi
hashed_area 1Mi 10Mi
unhashed_subpackets 1Mi 10Mi
same_user_id 1000 10000
dropped_keys 1000 10000
key_block 1Mi 10Mi
'

rows=${ROWS:-both}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
if [ "$rows" != keyconv ]; then

echo "$cases" | while read -r name small large; do
  [ -n "$name" ] || continue
  for size in "$small" "$large"; do
    "$cost" --repeat "$repeat" "$name" "$size" >>"$results"
  done
done

# Lines come in pairs: N, then 10 N.
awk -F'\t' '
function mib(x) { return sprintf("%.3f", x / 1048576) }
function size(n) { return n >= 1048576 ? (n / 1048576) "Mi" : n }
BEGIN {
  printf "%-20s %8s %10s %7s %11s %7s %11s %7s  %s\n", "case", "N", "time s", "ratio",
         "peak MiB", "ratio", "input MiB", "peak/in", "10N: read / convert / json s"
}
NR % 2 == 1 { n = $2; t = $8; m = $9; in1 = $3; next }
{
  tr = t > 0 ? $8 / t : 0; mr = m > 0 ? $9 / m : 0
  flag = (tr > 13 ? " time!" : "") (mr > 12 ? " memory!" : "")
  printf "%-20s %8s %10.4f %7s %11s %7s %11s %7.1f\n", $1, size(n), t, "", mib(m), "", mib(in1), m / in1
  printf "%-20s %8s %10.4f %7.1f %11s %7.1f %11s %7.1f  %.3f / %.3f / %.3f%s\n", "", size($2),
         $8, tr, mib($9), mr, mib($3), $9 / $3, $5, $6, $7, flag
}' "$results"

fi
[ "$rows" = cost ] && exit 0

# ---- keyconv on crafted streams ---------------------------------------------
keyconv=${KEYCONV:-build/bin/keyconv}
measure=${MEASURE:-build/bench/measure}
n=${KEYCONV_N:-32}
keyconv_args=${KEYCONV_ARGS---max-key-size 16M}
[ -x "$keyconv" ] && [ -x "$measure" ] || {
  echo "cost.sh: build keyconv and measure for the keyconv rows" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -f "$results"; rm -rf "$work"' EXIT

# make_input SHAPE MIB writes the stream of SHAPE, MIB mebibytes long.
make_input() {
  python3 - "$1" "$2" "$work/input" <<'PY'
import os, sys
shape, mib, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
size = mib << 20
with open(path, 'wb') as f:
    if shape == 'huge_claim':        # a packet header claiming 0xF0000000 octets, then zeros
        f.write(b'\xc6\xff\xf0\x00\x00\x00')
        f.write(bytes(size))
    elif shape == 'endless_partial':  # a key packet in 8 KiB partial pieces that never ends
        f.write(b'\xc6')
        piece = b'\xed' + bytes(8192)
        f.write(piece * (size // len(piece)))
    elif shape == 'text_no_lf':       # text with no line feed
        f.write(b'a' * size)
    elif shape == 'zeros':            # what /dev/zero gives
        f.write(bytes(size))
    elif shape == 'random':           # what /dev/urandom gives
        f.write(os.urandom(size))
PY
}

printf '\n%-16s %7s %9s %7s %9s %7s  %s\n' "keyconv shape" "MiB" "time s" "ratio" "peak MiB" "ratio" "exit"
for shape in huge_claim endless_partial text_no_lf zeros random; do
  for mib in "$n" $((10 * n)); do
    make_input "$shape" "$mib"
    best=""
    for _ in $(seq "$repeat"); do
      line=$(cat "$work/input" | "$measure" "$keyconv" --jsonl --jobs 1 --quiet $keyconv_args \
        2>&1 >/dev/null | tail -n 1)
      t=$(echo "$line" | cut -f1)
      if [ -z "$best" ] || awk -v a="$t" -v b="$(echo "$best" | cut -f1)" 'BEGIN{exit !(a<b)}'; then
        best=$line
      fi
    done
    echo "$shape	$mib	$best"
  done
done | awk -F'\t' '
NR % 2 == 1 { t = $3; m = $4; printf "%-16s %7s %9.3f %7s %9.1f %7s  %s\n", $1, $2, $3, "", $4 / 1024, "", $5; next }
{ tr = t > 0 ? $3 / t : 0; mr = m > 0 ? $4 / m : 0
  printf "%-16s %7s %9.3f %7.1f %9.1f %7.2f  %s%s\n", "", $2, $3, tr, $4 / 1024, mr, $5,
         (tr > 13 ? " time!" : "") (mr > 1.5 ? " memory!" : "") }'
