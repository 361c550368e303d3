#!/bin/sh
# callgrind.sh: instructions of one whole run of the test command beside the
# floor (bench/floor.cc: start, the five Ed25519 checks of the built-in key,
# exit), and their ratio. Instruction counts repeat from run to run, so they
# can be compared on a busy machine where times cannot.
#
#   bench/callgrind.sh [BUILD_DIR]     (default: build)
#
# Needs valgrind, and the test_command and floor targets built. Prints one
# line per program (instructions, and the shared libraries it loads) and the
# ratio; exits 1 if either program fails. Where hyperfine is installed (the
# Debian package hyperfine), it also times both programs side by side in one
# run (RUNS runs each, default 2000) and prints their median wall times and
# the ratio of those.
set -eu

build=${1:-build}
test_bin=$build/bin/test
floor_bin=$build/bench/floor
for bin in "$test_bin" "$floor_bin"; do
  [ -x "$bin" ] || { echo "callgrind.sh: $bin is not an executable (build it first)" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind not found" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# instructions BIN: runs BIN under callgrind, prints its instruction count.
instructions() {
  if ! valgrind --tool=callgrind --callgrind-out-file="$work/out" "$1" >"$work/stdout" 2>"$work/log"; then
    echo "callgrind.sh: $1 failed:" >&2
    cat "$work/log" >&2
    exit 1
  fi
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$work/log"
}

# libraries BIN: the shared libraries BIN names, without libc and the loader.
libraries() {
  libs=$(readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' |
         grep -v -e '^libc\.so' -e '^ld-linux' | tr '\n' ' ')
  echo "${libs:-none}"
}

t=$(instructions "$test_bin")
f=$(instructions "$floor_bin")
printf '%-8s %12s  %s\n' program instructions "shared libraries besides libc"
printf '%-8s %12s  %s\n' test "$t" "$(libraries "$test_bin")"
printf '%-8s %12s  %s\n' floor "$f" "$(libraries "$floor_bin")"
awk -v t="$t" -v f="$f" 'BEGIN { printf "ratio    %12.3f  (test / floor)\n", t / f }'

command -v hyperfine >/dev/null || exit 0
runs=${RUNS:-2000}
hyperfine -N -w 100 -r "$runs" --export-json "$work/times.json" "$test_bin" "$floor_bin" \
  >/dev/null 2>&1 || { echo "callgrind.sh: hyperfine failed" >&2; exit 1; }
# The medians, in the order of the commands, from hyperfine's JSON.
set -- $(sed -n 's/^ *"median": \([0-9.e-]*\),*$/\1/p' "$work/times.json")
awk -v t="$1" -v f="$2" 'BEGIN {
  printf "%-8s %12s\n", "program", "median ms"
  printf "%-8s %12.3f\n%-8s %12.3f\n", "test", t * 1e3, "floor", f * 1e3
  printf "ratio    %12.3f  (test / floor)\n", t / f
}'
