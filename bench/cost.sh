#!/bin/sh
# cost.sh: runs every case of the cost program at N and 10 N, one fresh
# process each, and prints how time and peak heap grow. A linear case shows
# ratios near 10; a time ratio above 13 or a memory ratio above 12 is marked.
#
#   bench/cost.sh [COST_BINARY]     (default: build/bench/cost)
#
# Environment: REPEAT (runs per case, best time kept; default 3).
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

results=$(mktemp)
trap 'rm -f "$results"' EXIT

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
