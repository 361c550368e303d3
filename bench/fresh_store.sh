# fresh_store.sh: sourced by bench/store.sh and bench/serve.sh, which set
# $work (their scratch folder) and, when PostgreSQL is among their backends,
# $admin (the throwaway server's admin database URL) before they call it.
#
# fresh_store BACKEND: prints the URL of a new, empty store. It runs in a
# subshell, so its count is kept in a file.
echo 0 > "$work/count"
fresh_store() {
  count=$(($(cat "$work/count") + 1))
  echo "$count" > "$work/count"
  if [ "$1" = sqlite ]; then
    echo "sqlite:$work/store-$count.db"
  else
    psql -q -d "$admin" -c "CREATE DATABASE bench_$count" >/dev/null
    echo "$admin" | sed "s|/[^/?]*\([?]\)|/bench_$count\1|"
  fi
}
