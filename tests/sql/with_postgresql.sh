#!/usr/bin/env bash
# Runs a test program against a PostgreSQL server of its own: a cluster made
# with initdb in a temporary folder, as an unprivileged user (nobody, when run
# as root), with a Turkish ICU locale where lower('I') is not 'i', and a
# server that listens on a Unix socket in that folder only, no TCP. The server
# is stopped and the folder removed when this script ends, whatever the test
# did; a watchdog does it too if this script is killed. Exits 77 (skipped),
# saying why, when no server can be started.
#   with_postgresql.sh PROGRAM [ARGUMENT]...
# PROGRAM finds the server through CONDENGINE_PGHOST and CONDENGINE_PGUSER.
set -uo pipefail

skip() {
  echo "SKIPPED: no PostgreSQL server for this test: $*" >&2
  exit 77
}

bindir=${PG_BINDIR:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}
[ -x "$bindir/initdb" ] && [ -x "$bindir/pg_ctl" ] ||
  skip "initdb and pg_ctl not found (install postgresql-15, or set PG_BINDIR)"

as_owner=()
owner=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  owner=nobody
  as_owner=(runuser -u nobody --)
  command -v runuser >/dev/null || skip "runuser not found: cannot drop root"
fi

folder=$(mktemp -d /tmp/condengine-pg.XXXXXX) || skip "no temporary folder"
chmod 700 "$folder"
[ "$owner" = "$(id -un)" ] || chown "$owner" "$folder"

stop_server() {
  "${as_owner[@]}" "$bindir/pg_ctl" -D "$folder/data" -m immediate stop \
    >/dev/null 2>&1
  rm -rf "$folder"
}
trap stop_server EXIT
trap 'exit 130' INT TERM
# If this script is killed outright, the trap does not run: stop the server
# from a watchdog of its own session once this script is gone.
setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
  [ -d "$3/data" ] && "${@:4}" "$2/pg_ctl" -D "$3/data" -m immediate stop
  rm -rf "$3"' watchdog $$ "$bindir" "$folder" "${as_owner[@]}" \
  >/dev/null 2>&1 </dev/null &

make_cluster() {  # extra initdb arguments
  rm -rf "$folder/data"
  "${as_owner[@]}" "$bindir/initdb" -D "$folder/data" -E UTF8 --locale=C.UTF-8 \
    -A trust --no-sync "$@" >"$folder/initdb.log" 2>&1
}
if make_cluster --locale-provider=icu --icu-locale=tr-TR; then
  echo "cluster: UTF8, ICU locale tr-TR"
elif make_cluster; then
  echo "cluster: UTF8, locale C.UTF-8 (ICU unavailable)"
else
  cat "$folder/initdb.log" >&2
  skip "initdb failed"
fi

"${as_owner[@]}" "$bindir/pg_ctl" -D "$folder/data" -l "$folder/server.log" \
  -w -t 60 -o "-k $folder -c listen_addresses='' -c fsync=off" start \
  >/dev/null 2>&1 || { cat "$folder/server.log" >&2; skip "the server did not start"; }

CONDENGINE_PGHOST=$folder CONDENGINE_PGUSER=$owner "$@"
