#!/bin/sh
# postgres_server.sh start|stop DIR
#
# A throwaway PostgreSQL server for the store's tests: a fresh cluster in
# DIR/data, reachable only through a Unix socket in DIR (no TCP at all), a
# superuser of our own, `keystore`, with trust authentication, and fsync off,
# for nothing it holds outlives the tests. Its admin database is then at
#   postgresql:///postgres?host=DIR&user=keystore
# `stop` stops the server and removes DIR.
#
# PostgreSQL refuses to run as root: under root the server runs as the
# `postgres` system user, which then owns DIR (and must be able to reach it).
# The server binaries are found in $PG_BINDIR, else in the newest of Debian's
# /usr/lib/postgresql/*/bin (15 first), else on PATH.
set -eu

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2
case $dir in
/*) ;;
*) dir=$(pwd)/$dir ;;
esac

find_bindir() {
  if [ -n "${PG_BINDIR:-}" ]; then
    echo "$PG_BINDIR"
    return
  fi
  for candidate in /usr/lib/postgresql/15/bin $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -rV); do
    if [ -x "$candidate/initdb" ] && [ -x "$candidate/pg_ctl" ]; then
      echo "$candidate"
      return
    fi
  done
  if command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1; then
    dirname "$(command -v initdb)"
    return
  fi
  echo "$0: no PostgreSQL server binaries (initdb, pg_ctl): install postgresql-15, or set PG_BINDIR" >&2
  exit 1
}

# as_server runs a command as the user the server runs as, from DIR (the
# server binaries want a working directory they can read).
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd "$dir" && runuser -u postgres -- "$@")
  else
    (cd "$dir" && "$@")
  fi
}

stop() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    bindir=$(find_bindir)
    # fast: roll back what is open and stop; immediate only if that hangs.
    as_server "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null ||
      as_server "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null || true
  fi
  rm -rf "$dir"
}

start() {
  bindir=$(find_bindir)
  # What an earlier run left behind (a run that was killed) goes first.
  stop
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    if ! id postgres >/dev/null 2>&1; then
      echo "$0: running as root, and there is no postgres system user to run the server as" >&2
      exit 1
    fi
    chown postgres: "$dir"
    if ! runuser -u postgres -- test -w "$dir"; then
      echo "$0: the postgres system user cannot reach $dir: give a directory it can reach" >&2
      exit 1
    fi
  fi
  chmod 700 "$dir"
  if ! as_server "$bindir/initdb" -D "$dir/data" -U keystore --auth=trust --no-sync \
    --encoding=UTF8 --locale=C >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    exit 1
  fi
  # The socket's path must fit a sockaddr_un (107 octets).
  if ! as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -k '$dir' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null; then
    cat "$dir/server.log" >&2 || true
    exit 1
  fi
  echo "postgresql:///postgres?host=$dir&user=keystore"
}

case $action in
start) start ;;
stop) stop ;;
*) usage ;;
esac
