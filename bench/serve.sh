#!/bin/sh
# serve.sh: keystore serve on each backend beside SKS, the peer key server,
# over the same keys, in one run; then uploads beside keystore load, and the
# server's memory.
#
#   bench/serve.sh [BUILD_DIR]     (default: build)
#   QUICK=1 bench/serve.sh         (a smoke run: 20,000 keys, 3 s a run)
#
# Inputs: $DUMPS/distinct-N.asc, N distinct keys of the built-in shape (made
# once by make_dump, as bench/store.sh makes them), and the Debian keyring
# (/usr/share/keyrings/debian-keyring.gpg, whose keys are about 40 KiB each).
# Both are loaded with --trust, so that every address is verified and served,
# into a new store of each backend; SKS is built (`sks build`) from the
# binary export of the first store, so that it holds the same keys (without
# recon, so no `sks pbuild`). Debian's sks 1.1.6 keeps its database, log and
# command socket under BASEDIR/var/{lib,log,run}/sks and takes its address
# and port on the command line here. PostgreSQL runs on a throwaway server
# (tests/store/backends/postgres_server.sh). Every server listens on
# 127.0.0.1 only, on a port it or the system picked, and each must first
# answer one key by fingerprint with that key (read back by keyconv).
#
# Lookups: wrk with keep-alive (SKS closes after each answer), CONNS
# connections (default "4 64 256"), DURATION seconds each (default 20),
# through bench/serve_paths.lua, which goes round 1,000 request paths:
#   get-small   op=get&options=mr&search=0x<fpr>, 1,000 random dump keys
#   get-debian  the same for the Debian keys (all of them, under 1,000)
#   index       op=index&options=mr&search=<address>, 1,000 random verified
#               addresses of dump keys
# against keystore serve on each backend and SKS, one after another. A row:
# requests/s, p50 and p99 (ms), socket errors (connect/read/write/timeout),
# answers other than 2xx (every path names a stored key, so each is a wrong
# answer), KiB an answer, the server's threads, and the cores it used (its
# CPU time over the run's wall time, from /proc/PID/stat).
#
# Memory: keystore serve's VmRSS and its RssAnon part (/proc/PID/status)
# idle after start, during the 256-connection get-small run (and VmHWM after
# it), after every lookup run, and with 1,000 idle connections open, with the
# time of one get answered meanwhile.
#
# Uploads: the UPLOAD_N-key dump (default 20,000) in form bodies of 100 keys,
# posted to /pks/add by 8 curl clients (one process each, keeping its
# connection alive), into keystore serve --threads UPLOAD_JOBS (with
# --upload-threads UPLOAD_THREADS when set, and without the per-client
# upload limits, for the 8 clients are one address) over a new
# store that holds SMALL_N keys (default 5,000): once alone, once while wrk
# looks those keys up (16 connections; its p99 is reported). Beside them,
# keystore load --jobs UPLOAD_JOBS of the same keys into a new store holding
# the same SMALL_N keys. UPLOAD_JOBS defaults to the online cores. The ratio
# is uploads' keys/s over load's. Every answer must be 200 with every key
# stored, and the store must then hold them all.
#
# Environment: DUMPS (default /tmp/keyserver-dumps), N (default 200000),
# DURATION (default 20), CONNS, BACKENDS (default "sqlite postgres"), SKS
# (0 leaves SKS out), KINDS (the lookups run; default all three), UPLOAD_N,
# SMALL_N, UPLOAD_JOBS, UPLOAD_THREADS, WRK_THREADS (default 4). QUICK=1 makes the defaults
# N=20000 DURATION=3.
#
# It installs wrk, sks and debian-keyring with apt-get when they are missing
# and it runs as root or has a sudo without a password (else it names the
# command): they are benchmark tools, not needs of the build or the tests.
# Every server it starts is stopped, and every store, export and SKS
# database it makes is removed, when it ends; the dumps in $DUMPS are kept
# for the next run, as store.sh keeps them.
set -eu

build=${1:-build}
if [ "${QUICK:-}" = 1 ]; then
  n=${N:-20000}
  duration=${DURATION:-3}
else
  n=${N:-200000}
  duration=${DURATION:-20}
fi
dumps=${DUMPS:-/tmp/keyserver-dumps}
conns=${CONNS:-"4 64 256"}
backends=${BACKENDS:-"sqlite postgres"}
with_sks=${SKS:-1}
upload_n=${UPLOAD_N:-20000}
small_n=${SMALL_N:-5000}
upload_jobs=${UPLOAD_JOBS:-$(nproc)}
wrk_threads=${WRK_THREADS:-4}
kinds=${KINDS:-"get-small get-debian index"}
keystore=$build/bin/keystore
keyconv=$build/bin/keyconv
here=$(cd "$(dirname "$0")/.." && pwd)
lua=$here/bench/serve_paths.lua
debian=/usr/share/keyrings/debian-keyring.gpg
hz=$(getconf CLK_TCK)

for tool in "$keystore" "$keyconv" "$build/bench/make_dump"; do
  [ -x "$tool" ] || { echo "serve.sh: build $tool first" >&2; exit 2; }
done
for tool in curl python3 awk shuf; do
  command -v "$tool" >/dev/null || { echo "serve.sh: needs $tool" >&2; exit 2; }
done
case " $backends " in
  *" postgres "*) command -v psql >/dev/null || { echo "serve.sh: needs psql" >&2; exit 2; } ;;
esac

missing=
command -v wrk >/dev/null || missing="$missing wrk"
[ "$with_sks" = 0 ] || command -v sks >/dev/null || missing="$missing sks"
[ -s "$debian" ] || missing="$missing debian-keyring"
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    as_root=
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    as_root=sudo
  else
    echo "serve.sh: install them as root: apt-get update && apt-get install$missing" >&2
    exit 2
  fi
  echo "serve.sh: installing$missing" >&2
  $as_root apt-get update -q >/dev/null
  # shellcheck disable=SC2086
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing \
    >/dev/null
fi

# A generous bound on what the stores, the export and SKS's database take:
# 25 KiB a dump key and 2 GiB for the Debian keyring and the rest, twice.
work_parent=${TMPDIR:-/tmp}
need_kib=$(( (n / 1000 * 25 * 1024 + 2 * 1024 * 1024) * 2 ))
for dir in "$work_parent" "$dumps"; do
  mkdir -p "$dir"
  free_kib=$(df -Pk "$dir" | awk 'NR == 2 {print $4}')
  [ "$free_kib" -ge "$need_kib" ] || {
    echo "serve.sh: $dir has $((free_kib / 1024)) MiB free, the run needs $((need_kib / 1024))" >&2
    exit 2
  }
done

for size in "$n" "$upload_n" "$small_n"; do
  [ -s "$dumps/distinct-$size.asc" ] || {
    echo "serve.sh: making $size distinct keys (once)" >&2
    "$build/bench/make_dump" "$size" "$dumps/distinct-$size.asc.tmp"
    mv "$dumps/distinct-$size.asc.tmp" "$dumps/distinct-$size.asc"
  }
done

work=$(mktemp -d "$work_parent/keystore-serve-bench.XXXXXX")
# The PostgreSQL server's directory lies outside $work, which only root may
# enter: under root the server runs as the postgres user.
pg_dir=$(mktemp -u /tmp/keystore-bench-pg.XXXXXX)
: > "$work/pids"
cleanup() {
  trap - EXIT INT TERM
  for pid in $(cat "$work/pids" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  for pid in $(cat "$work/pids" 2>/dev/null); do
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do sleep 0.2; tries=$((tries + 1)); done
    kill -9 "$pid" 2>/dev/null || true
  done
  [ -d "$pg_dir" ] && "$here/tests/store/backends/postgres_server.sh" stop "$pg_dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

case " $backends " in
  *" postgres "*)
    "$here/tests/store/backends/postgres_server.sh" start "$pg_dir" >/dev/null
    admin="postgresql:///postgres?host=$pg_dir&user=keystore"
    ;;
esac

. "$here/bench/fresh_store.sh"

now_ns() { date +%s%N; }

# load_into URL FILE [OPTION...]: keystore load of FILE; status 1 (a key of
# the file dropped) is taken, the store failing is not.
load_into() {
  url=$1
  file=$2
  shift 2
  status=0
  "$keystore" --store "$url" load --quiet "$@" "$file" 2> "$work/load.err" || status=$?
  [ "$status" -le 1 ] || { cat "$work/load.err" >&2; echo "serve.sh: load of $file failed" >&2; exit 1; }
}

# start_serve NAME URL [OPTION...]: starts keystore serve on a free loopback
# port; its port goes to $work/NAME.port, its pid to $work/NAME.pid. The
# request log is read and thrown away, as a log shipper would take it.
start_serve() {
  name=$1
  url=$2
  shift 2
  mkfifo "$work/$name.log"
  "$keystore" --store "$url" serve --listen 127.0.0.1:0 "$@" > /dev/null 2> "$work/$name.log" &
  echo $! > "$work/$name.pid"
  echo $! >> "$work/pids"
  { grep -m 1 'listening on' > "$work/$name.listen" || true; cat > /dev/null; } < "$work/$name.log" \
    > /dev/null &
  tries=0
  until [ -s "$work/$name.listen" ]; do
    kill -0 "$(cat "$work/$name.pid")" 2>/dev/null && [ "$tries" -lt 300 ] ||
      { echo "serve.sh: keystore serve ($name) did not start" >&2; exit 1; }
    sleep 0.1
    tries=$((tries + 1))
  done
  sed 's/.*://' "$work/$name.listen" > "$work/$name.port"
}

# stop_server NAME: SIGTERM, and waits for it to end (at most 10 s).
stop_server() {
  pid=$(cat "$work/$1.pid")
  kill "$pid" 2>/dev/null || true
  tries=0
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do sleep 0.2; tries=$((tries + 1)); done
  kill -9 "$pid" 2>/dev/null || true
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# first_fingerprints: the key fingerprint of each of keyconv's JSON lines.
first_fingerprints() { sed -n 's/^{"Packet":"[^"]*","Fingerprint":"\([0-9A-F]*\)".*/\1/p'; }

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

# --- The stores: the dump and the Debian keyring, with --trust ---
echo "serve.sh: $(nproc) online cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for backend in $backends; do
  url=$(fresh_store "$backend")
  echo "$url" > "$work/$backend.url"
  start=$(now_ns)
  load_into "$url" "$dumps/distinct-$n.asc" --trust --jobs "$(nproc)"
  load_into "$url" "$debian" --trust --jobs "$(nproc)"
  echo "serve.sh: $backend store of $n dump keys and the Debian keyring loaded in" \
    "$(( ($(now_ns) - start) / 1000000 )) ms: $("$keystore" --store "$url" stats)" >&2
done
first_backend=${backends%% *}
first_url=$(cat "$work/$first_backend.url")

"$keystore" --store "$first_url" export --with-state -o "$work/state.jsonl" 2>/dev/null
sed -n 's/^{"Fingerprint":"\([0-9A-F]*\)".*/\1/p' "$work/state.jsonl" > "$work/stored.fprs"
rm -f "$work/state.jsonl"
"$keyconv" --jsonl --quiet "$debian" 2>/dev/null | first_fingerprints > "$work/debian-all.fprs" || true
grep -x -F -f "$work/debian-all.fprs" "$work/stored.fprs" > "$work/debian.fprs"
grep -v -x -F -f "$work/debian-all.fprs" "$work/stored.fprs" > "$work/dump.fprs"
shuf -n 1000 "$work/dump.fprs" | sed 's|^|/pks/lookup?op=get\&options=mr\&search=0x|' \
  > "$work/get-small.paths"
shuf -n 1000 "$work/debian.fprs" | sed 's|^|/pks/lookup?op=get\&options=mr\&search=0x|' \
  > "$work/get-debian.paths"
shuf -i "0-$((n - 1))" -n 1000 |
  sed 's|^\(.*\)$|/pks/lookup?op=index\&options=mr\&search=user\1@dump.example|' > "$work/index.paths"
echo "serve.sh: $(wc -l < "$work/dump.fprs") dump keys and $(wc -l < "$work/debian.fprs") Debian keys" \
  "stored" >&2

servers=$backends
# --- SKS, built from the same keys ---
if [ "$with_sks" != 0 ]; then
  sks_dir=$work/sks
  mkdir -p "$sks_dir/var/lib/sks" "$sks_dir/var/log/sks" "$sks_dir/var/run/sks"
  "$keystore" --store "$first_url" export --binary -o "$sks_dir/keys.pgp" 2>/dev/null
  start=$(now_ns)
  (cd "$sks_dir" && sks build "$sks_dir/keys.pgp" -n 10 -cache 100 -basedir "$sks_dir" -stdoutlog) \
    > "$work/sks-build.log" 2>&1 ||
    { cat "$work/sks-build.log" >&2; echo "serve.sh: sks build failed" >&2; exit 1; }
  echo "serve.sh: sks build took $(( ($(now_ns) - start) / 1000000 )) ms" >&2
  rm -f "$sks_dir/keys.pgp"
  free_port > "$work/sks.port"
  (cd "$sks_dir" && exec sks db -basedir "$sks_dir" -stdoutlog -hkp_address 127.0.0.1 \
    -hkp_port "$(cat "$work/sks.port")") > "$work/sks-db.log" 2>&1 &
  echo $! > "$work/sks.pid"
  echo $! >> "$work/pids"
  tries=0
  probe="http://127.0.0.1:$(cat "$work/sks.port")$(head -n 1 "$work/get-small.paths")"
  until curl -sf -o /dev/null "$probe"; do
    kill -0 "$(cat "$work/sks.pid")" 2>/dev/null && [ "$tries" -lt 600 ] ||
      { cat "$work/sks-db.log" >&2; echo "serve.sh: sks db did not answer" >&2; exit 1; }
    sleep 0.1
    tries=$((tries + 1))
  done
  servers="$servers sks"
fi

for backend in $backends; do
  start_serve "$backend" "$(cat "$work/$backend.url")"
done

# Each lookup must answer the key asked for: one fingerprint's answer, read
# back by keyconv, must be that key.
for server in $servers; do
  fpr=$(head -n 1 "$work/get-small.paths" | sed 's/.*0x//')
  curl -sf "http://127.0.0.1:$(cat "$work/$server.port")/pks/lookup?op=get&options=mr&search=0x$fpr" |
    "$keyconv" --jsonl --quiet | first_fingerprints > "$work/answer.fpr" || true
  [ "$(cat "$work/answer.fpr")" = "$fpr" ] ||
    { echo "serve.sh: $server did not answer key $fpr" >&2; exit 1; }
done

for server in $servers; do
  pid=$(cat "$work/$server.pid")
  echo "$(status_kib "$pid" VmRSS) $(status_kib "$pid" RssAnon)" > "$work/$server.mem-idle"
  echo "0 0" > "$work/$server.mem-256"
  echo 0 > "$work/$server.hwm-256"
done

# --- Lookups ---
echo "lookups, keep-alive, $duration s a run, wrk with $wrk_threads threads, all on 127.0.0.1;"
echo "$(nproc) online cores shared by wrk, the servers and whatever else runs:"
printf '%-10s %5s %-8s %9s %8s %8s %13s %6s %7s %7s %5s\n' kind conns server "req/s" "p50 ms" \
  "p99 ms" "c/r/w/t err" non2xx "KiB/ans" threads cores
for kind in $kinds; do
  for c in $conns; do
    t=$wrk_threads
    [ "$t" -le "$c" ] || t=$c
    for server in $servers; do
      pid=$(cat "$work/$server.pid")
      url="http://127.0.0.1:$(cat "$work/$server.port")"
      before=$(ticks "$pid")
      start=$(now_ns)
      wrk -t "$t" -c "$c" -d "${duration}s" --timeout 10s --latency -s "$lua" "$url" \
        -- "$work/$kind.paths" > "$work/wrk.out" 2>&1 &
      wrk_pid=$!
      echo "$wrk_pid" >> "$work/pids"
      if [ "$kind" = get-small ] && [ "$c" = 256 ]; then
        sleep $((duration / 2))
        echo "$(status_kib "$pid" VmRSS) $(status_kib "$pid" RssAnon)" > "$work/$server.mem-256"
      fi
      wait "$wrk_pid" || { cat "$work/wrk.out" >&2; echo "serve.sh: wrk failed" >&2; exit 1; }
      wall_ns=$(($(now_ns) - start))
      after=$(ticks "$pid")
      [ "$kind" = get-small ] && [ "$c" = 256 ] && status_kib "$pid" VmHWM > "$work/$server.hwm-256"
      summary=$(grep '^wrk-summary' "$work/wrk.out") ||
        { cat "$work/wrk.out" >&2; echo "serve.sh: wrk gave no summary" >&2; exit 1; }
      threads=$(awk '$1 == "Threads:" {print $2}' "/proc/$pid/status")
      # shellcheck disable=SC2086
      set -- $summary
      awk -v k="$kind" -v c="$c" -v s="$server" -v r="$2" -v d="$3" -v b="$4" -v p50="$5" \
          -v p99="$6" -v ec="$7" -v er="$8" -v ew="$9" -v et="${10}" -v st="${11}" -v th="$threads" \
          -v cpu=$((after - before)) -v hz="$hz" -v wall="$wall_ns" 'BEGIN {
        printf "%-10s %5d %-8s %9.0f %8.2f %8.2f %13s %6d %7.1f %7d %5.2f\n", k, c, s, r / (d / 1e6),
               p50 / 1000, p99 / 1000, ec "/" er "/" ew "/" et, st, r ? b / r / 1024 : 0, th,
               cpu / hz / (wall / 1e9) }'
    done
  done
done

# --- Memory: idle, under 256 connections, with 1,000 idle connections ---
# RssAnon is the server's own memory; the rest of VmRSS is mapped files
# (SQLite maps its database, which the page cache holds anyway).
echo
echo "keystore serve's resident memory (MiB, VmRSS and its RssAnon part): idle after start;"
echo "during the 256-connection get-small run (VmHWM after it); after every run; with 1,000 idle"
echo "connections open, and one get answered meanwhile:"
printf '  %-8s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s
' server idle anon "@256" anon peak \
  after anon "@1000" anon fds "get ms"
for server in $backends; do
  pid=$(cat "$work/$server.pid")
  port=$(cat "$work/$server.port")
  after="$(status_kib "$pid" VmRSS) $(status_kib "$pid" RssAnon)"
  python3 -c '
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(1000)]
print("open", len(held), flush=True)
time.sleep(4)
' "$port" > "$work/idle.out" &
  idle_pid=$!
  echo "$idle_pid" >> "$work/pids"
  tries=0
  until grep -q open "$work/idle.out"; do
    kill -0 "$idle_pid" 2>/dev/null && [ "$tries" -lt 100 ] ||
      { echo "serve.sh: could not open 1,000 connections to $server" >&2; exit 1; }
    sleep 0.1
    tries=$((tries + 1))
  done
  sleep 1
  held="$(status_kib "$pid" VmRSS) $(status_kib "$pid" RssAnon)"
  fds=$(ls "/proc/$pid/fd" | wc -l)
  answer=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 10 \
    "http://127.0.0.1:$port$(head -n 1 "$work/get-small.paths")") || true
  wait "$idle_pid" || true
  set -- ${answer:-"- 0"}
  [ "$1" = 200 ] || { echo "serve.sh: a get beside 1,000 idle connections got $1" >&2; exit 1; }
  # shellcheck disable=SC2046
  awk -v s="$server" -v t="$2" -v fds="$fds" 'BEGIN {
    printf "  %-8s", s
    for (i = 1; i < ARGC; i++) printf " %6.1f", ARGV[i] / 1024
    printf " %6d %6.2f\n", fds, t * 1000 }' $(cat "$work/$server.mem-idle") $(cat "$work/$server.mem-256") \
      $(cat "$work/$server.hwm-256") $after $held
done
for server in $servers; do stop_server "$server"; done

# --- Uploads beside keystore load ---
python3 - "$dumps/distinct-$upload_n.asc" "$work/bodies" 100 > "$work/bodies.count" <<'EOF'
import os, re, sys, urllib.parse
text = open(sys.argv[1], encoding="ascii").read()
blocks = re.findall(r"-----BEGIN PGP PUBLIC KEY BLOCK-----.*?-----END PGP PUBLIC KEY BLOCK-----\n",
                    text, re.S)
os.makedirs(sys.argv[2])
per = int(sys.argv[3])
for i in range(0, len(blocks), per):
    with open(os.path.join(sys.argv[2], "body-%05d.form" % (i // per)), "w") as body:
        body.write("keytext=" + urllib.parse.quote("".join(blocks[i:i + per]), safe=""))
print(len(blocks))
EOF
[ "$(cat "$work/bodies.count")" = "$upload_n" ] ||
  { echo "serve.sh: the upload dump holds $(cat "$work/bodies.count") keys, not $upload_n" >&2; exit 1; }
"$keyconv" --jsonl --quiet "$dumps/distinct-$small_n.asc" | first_fingerprints |
  shuf -n 1000 | sed 's|^|/pks/lookup?op=get\&options=mr\&search=0x|' > "$work/small.paths"

# upload_client K URL: posts bodies K, K+8, ... over one connection; prints
# each answer's status.
upload_client() {
  k=$1
  url=$2
  set --
  for body in $(ls "$work/bodies" | awk -v k="$k" '(NR - 1) % 8 == k'); do
    [ $# -eq 0 ] || set -- "$@" --next
    set -- "$@" -s -H 'Expect:' -o "$work/answers/$body" -w '%{http_code}\n' \
      --data-binary "@$work/bodies/$body" "$url/pks/add"
  done
  curl "$@"
}

# upload_run BACKEND LOOKUPS: uploads the dump into a new store of SMALL_N
# keys, with wrk looking those up meanwhile when LOOKUPS is 1; checks that
# every key was stored, and prints the upload's nanoseconds and wrk's
# summary (a summary of nothing without lookups).
upload_run() {
  url=$(fresh_store "$1")
  load_into "$url" "$dumps/distinct-$small_n.asc" --trust --jobs "$(nproc)"
  start_serve "upload" "$url" --threads "$upload_jobs" --upload-keys 0 --upload-bytes 0 \
    ${UPLOAD_THREADS:+--upload-threads "$UPLOAD_THREADS"}
  port=$(cat "$work/upload.port")
  rm -rf "$work/answers" "$work/upload.log" "$work/upload.listen"
  mkdir "$work/answers"
  if [ "$2" = 1 ]; then
    wrk -t 4 -c 16 -d 900s --timeout 10s --latency -s "$lua" "http://127.0.0.1:$port" \
      -- "$work/small.paths" > "$work/wrk.out" 2>&1 &
    wrk_pid=$!
    echo "$wrk_pid" >> "$work/pids"
    sleep 1
  fi
  start=$(now_ns)
  clients=
  k=0
  while [ "$k" -lt 8 ]; do
    upload_client "$k" "http://127.0.0.1:$port" > "$work/codes-$k" &
    clients="$clients $!"
    k=$((k + 1))
  done
  wait_status=0
  for client in $clients; do wait "$client" || wait_status=$?; done
  upload_ns=$(($(now_ns) - start))
  summary="wrk-summary 0 1 0 0 0 0 0 0 0 0"
  if [ "$2" = 1 ]; then
    kill -INT "$wrk_pid"
    wait "$wrk_pid" || true
    summary=$(grep '^wrk-summary' "$work/wrk.out") ||
      { cat "$work/wrk.out" >&2; echo "serve.sh: wrk gave no summary" >&2; exit 1; }
  fi
  stop_server upload
  bad=$(cat "$work"/codes-* | grep -cv '^200$' || true)
  stored=$(cat "$work/answers"/* | grep -c ': stored ' || true)
  [ "$wait_status" = 0 ] && [ "$bad" = 0 ] && [ "$stored" = "$upload_n" ] || {
    echo "serve.sh: uploads to $1: $bad answers not 200, $stored of $upload_n keys stored" >&2
    cat "$work/answers"/* | grep -v ': stored ' | sort | uniq -c | head >&2
    exit 1
  }
  keys=$("$keystore" --store "$url" stats --json | sed 's/.*"keys":\([0-9]*\).*/\1/')
  [ "$keys" = $((small_n + upload_n)) ] ||
    { echo "serve.sh: the $1 store holds $keys keys after the uploads" >&2; exit 1; }
  echo "$upload_ns $summary"
}

echo
echo "uploads: $upload_n keys in bodies of 100 from 8 clients to keystore serve --threads"
echo "$upload_jobs, alone and with wrk get lookups meanwhile (16 connections), beside keystore"
echo "load --jobs $upload_jobs of the same keys; each into a new store of $small_n keys:"
printf '  %-8s %-8s %9s %9s %9s %9s %6s %9s %9s %7s\n' backend lookups "upload s" "keys/s" "load s" \
  "keys/s" ratio "get req/s" "p99 ms" non2xx
for backend in $backends; do
  url=$(fresh_store "$backend")
  load_into "$url" "$dumps/distinct-$small_n.asc" --trust --jobs "$(nproc)"
  start=$(now_ns)
  "$keystore" --store "$url" load --quiet --jobs "$upload_jobs" "$dumps/distinct-$upload_n.asc" ||
    { echo "serve.sh: keystore load of the upload dump failed" >&2; exit 1; }
  load_ns=$(($(now_ns) - start))
  for lookups in 0 1; do
    upload_run "$backend" "$lookups" > "$work/upload.result"
    # shellcheck disable=SC2046
    set -- $(cat "$work/upload.result")
    awk -v b="$backend" -v w="$([ "$lookups" = 1 ] && echo with || echo none)" -v k="$upload_n" \
        -v u="$1" -v l="$load_ns" -v r="$3" -v d="$4" -v p99="$7" -v st="${12}" 'BEGIN {
      printf "  %-8s %-8s %9.2f %9.0f %9.2f %9.0f %6.2f", b, w, u / 1e9, k / (u / 1e9), l / 1e9,
             k / (l / 1e9), (k / (u / 1e9)) / (k / (l / 1e9))
      if (r > 0) printf " %9.0f %9.2f %7d\n", r / (d / 1e6), p99 / 1000, st
      else printf " %9s %9s %7s\n", "-", "-", "-" }'
  done
done
