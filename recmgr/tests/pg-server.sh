#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests of recmgr's PostgreSQL backend.
#
#   pg-server.sh start DIR   initdb into DIR (wiped first), start the server
#                            listening only on a Unix socket in DIR
#   pg-server.sh stop DIR    stop it and remove DIR
#   pg-server.sh env DIR     print the libpq settings that reach it
#   pg-server.sh down DIR    stop it, keeping its data
#   pg-server.sh up DIR      start it again after down
#
# start also writes those settings to DIR/libpq.env (KEY=VALUE lines), which
# the tests read (see pg_test_server.h).
#
# No TCP port is opened (listen_addresses is empty); the socket directory is
# private to the server's user.  As root the server runs as the unprivileged
# user "postgres" (the server refuses to run as root), so DIR should sit
# where that user can reach it, such as under /tmp.
set -euo pipefail

usage() { echo "usage: $0 start|stop|env|down|up DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
dir=$2
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
data=$dir/data
port=5432
user=recmgr
db=recmgr

bindir() {
  local d
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    [ -x "$d/pg_ctl" ] && { echo "$d"; return 0; }
  done
  command -v pg_ctl >/dev/null 2>&1 && { dirname "$(command -v pg_ctl)"; return 0; }
  echo "pg-server: no PostgreSQL server binaries (install Debian's postgresql)" >&2
  return 1
}

# as_server CMD...: runs CMD as the server's user.
as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

print_env() {
  # The service file of whoever runs the tests stays out.
  printf 'PGHOST=%s\nPGPORT=%s\nPGUSER=%s\nPGDATABASE=%s\n' "$dir" "$port" "$user" "$db"
  printf 'PGSERVICEFILE=/dev/null\n'
  # Short lock waits, so tests of "file in use" end soon (no spaces: the
  # file is also read by the shell).
  printf 'PGOPTIONS=-clock_timeout=1s\n'
  printf 'PGCONNECT_TIMEOUT=5\n'
  printf 'PGAPPNAME=recmgr-test\n'
}

run_server() {
  local bin=$1
  as_server "$bin/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c port=$port -c unix_socket_permissions=0700" \
    start >/dev/null ||
    { cat "$dir/server.log" >&2; exit 1; }
}

stop_server() {
  local bin=$1
  if [ -f "$data/postmaster.pid" ]; then
    as_server "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
}

case $cmd in
  start)
    bin=$(bindir)
    stop_server "$bin"
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 700 "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      id postgres >/dev/null 2>&1 || { echo "pg-server: no user postgres to run the server as" >&2; exit 1; }
      chown postgres: "$dir"
    fi
    as_server "$bin/initdb" -D "$data" -U "$user" -A trust -E UTF8 --no-sync \
      --no-instructions >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    run_server "$bin"
    as_server "$bin/createdb" -h "$dir" -p "$port" -U "$user" "$db"
    print_env >"$dir/libpq.env"
    echo "pg-server: running in $dir"
    ;;
  stop)
    bin=$(bindir)
    if [ -f "$data/postmaster.pid" ]; then
      as_server "$bin/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null
    fi
    rm -rf "$dir"
    ;;
  down)
    bin=$(bindir)
    as_server "$bin/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null
    ;;
  up)
    bin=$(bindir)
    run_server "$bin"
    ;;
  env)
    print_env
    ;;
  *) usage ;;
esac
