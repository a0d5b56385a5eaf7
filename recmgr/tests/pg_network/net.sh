#!/usr/bin/env bash
# A PostgreSQL server and its client hosts, each in a network namespace of
# its own, for the tests of postgresql: files used across machines.
#
#   net.sh up DIR               build it all (DIR is wiped first)
#   net.sh down DIR             tear it all down and remove DIR; fails when
#                               anything of it is left
#   net.sh cut DIR HOST WHAT    on client HOST (c1, c2, c3): drop every
#                               packet to and from the server (WHAT=both),
#                               only those from it (WHAT=answers: what the
#                               client sends still arrives), or lift that
#                               again (WHAT=off)
#   net.sh delay DIR SPEC       the wire of client c3 delays each packet, in
#                               each direction, by SPEC ms (wirefilter's
#                               syntax: 2, 0.5, 2+0.5 for a jitter of 0.5)
#   net.sh server DIR stop|start|kill   kill: an immediate stop, as a
#                               crash of the server's host would leave it
#   net.sh standby DIR          a second server, host sb, streaming from the
#                               first as its synchronous standby; writes
#                               DIR/client-ha.env, the libpq settings that
#                               name both hosts (target_session_attrs=
#                               read-write)
#   net.sh promote DIR          the standby becomes the primary
#   net.sh standby-off DIR      the standby gone and the first server the
#                               only one again, running, as after up
#
# The hosts: a bridge in a namespace of its own; the server and clients c1
# and c2 joined to it by veth pairs; client c3 by a VDE wire (a tap and a
# vde_switch at each end, a wirefilter between them), which can delay, as
# this kernel has no netem.  Addresses are from 10.233.0.0/24 and exist
# inside these namespaces only.  The server listens on its address only and
# takes TLS connections with a SCRAM password only (hostssl, scram-sha-256);
# a throw-away CA signs its certificate, for the name db.recmgr.test.  The
# superuser reaches it through a Unix socket in DIR.
#
# up writes, in DIR: client.env (the libpq settings of a client host: TLS
# with verify-full, the password file), admin.env (the superuser's),
# names (the namespaces), ca.crt, pgpass and pgpass-wrong (mode 0600, a
# throw-away password made here and a wrong one).  Without root, or when
# the kernel refuses namespaces, up writes DIR/skipped with the reason and
# exits 77.  Every wait is bounded; up tears down what it built when it
# fails.
set -Eeuo pipefail

usage() { echo "usage: $0 up|down DIR | cut DIR HOST both|answers|off | delay DIR SPEC | server DIR stop|start|kill | standby|promote|standby-off DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1
dir=$2
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
net=10.233.0
server_ip=$net.1
standby_ip=$net.2
server_name=db.recmgr.test
port=5432
# The namespaces' names come from DIR, so two builds never share them.
tag=rmn$(printf '%s' "$dir" | md5sum | cut -c1-6)
hosts=(br srv c1 c2 c3)
ns() { echo "$tag-$1"; }
in_ns() { local n=$1; shift; nsenter --net="/run/netns/$(ns "$n")" -- "$@"; }

bindir() {
  local d
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    [ -x "$d/pg_ctl" ] && { echo "$d"; return 0; }
  done
  echo "net.sh: no PostgreSQL server binaries (install Debian's postgresql)" >&2
  return 1
}
as_pg() { runuser -u postgres -- "$@"; }

skip() {
  mkdir -p "$dir"
  echo "$*" > "$dir/skipped"
  echo "net.sh: skipped: $*"
  exit 77
}

# kill_pidfile FILE: ends the process whose id FILE holds, if it runs.
kill_pidfile() {
  local pid
  [ -f "$1" ] || return 0
  pid=$(cat "$1" 2>/dev/null || true)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -f "$1"
}

server_stop() {
  local bin
  bin=$(bindir) || return 0
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_pg "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      as_pg "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
}

server_start() {
  local bin
  bin=$(bindir)
  in_ns srv runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -l "$dir/log/server.log" \
    -w -t 60 start >/dev/null || { tail -20 "$dir/log/server.log" >&2; return 1; }
}

# wire_start SPEC: the wirefilter between c3's switch and the bridge's.
wire_start() {
  kill_pidfile "$dir/wire.pid"
  wirefilter -v "$dir/vde-c3:$dir/vde-br" -d "$1" --daemon --pidfile "$dir/wire.pid" \
    </dev/null >/dev/null 2>&1
}

server_kill() {
  local bin
  bin=$(bindir)
  as_pg "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
}

psql_admin() { # psql_admin SQL: as the superuser, on the first server
  as_pg "$(bindir)/psql" -X -q -At -h "$dir/sock" -U recmgr -d postgres -v ON_ERROR_STOP=1 -c "$1"
}

# The standby: its own namespace on the bridge, a copy of the first server
# made by pg_basebackup over the network, streaming from it; the first
# server waits for it at each commit (synchronous_commit is on by default).
standby_up() {
  local bin i
  bin=$(bindir)
  standby_down
  ip netns add "$(ns sb)"
  ip -n "$(ns sb)" link set lo up
  ip -n "$(ns br)" link add v-sb type veth peer name eth0 netns "$(ns sb)"
  ip -n "$(ns br)" link set v-sb master br0 up
  ip -n "$(ns sb)" addr add "$standby_ip/24" dev eth0
  ip -n "$(ns sb)" link set eth0 up
  # Replication from the standby's address only.  Test hosts only: a real
  # standby logs in with a password (see doc/postgres.md).
  printf 'hostssl replication recmgr %s/32 trust\n' "$standby_ip" >> "$dir/data/pg_hba.conf"
  psql_admin "SELECT pg_reload_conf()" >/dev/null
  mkdir -p "$dir/standby" "$dir/sock-sb"
  chown postgres: "$dir/standby" "$dir/sock-sb"
  chmod 700 "$dir/standby" "$dir/sock-sb"
  in_ns sb runuser -u postgres -- "$bin/pg_basebackup" -h "$server_ip" -p "$port" -U recmgr \
    -D "$dir/standby" -R -X stream -c fast --no-sync >"$dir/log/basebackup.log" 2>&1 ||
    { cat "$dir/log/basebackup.log" >&2; return 1; }
  cat >> "$dir/standby/postgresql.conf" <<EOT
listen_addresses = '$standby_ip'
unix_socket_directories = '$dir/sock-sb'
EOT
  # After the one pg_basebackup -R wrote there: the last setting counts.
  printf "primary_conninfo = 'host=%s port=%s user=recmgr application_name=standby1 sslmode=require'\n" \
    "$server_ip" "$port" >> "$dir/standby/postgresql.auto.conf"
  in_ns sb runuser -u postgres -- "$bin/pg_ctl" -D "$dir/standby" -l "$dir/log/standby.log" \
    -w -t 60 start >/dev/null || { tail -20 "$dir/log/standby.log" >&2; return 1; }
  psql_admin "ALTER SYSTEM SET synchronous_standby_names = 'standby1'" >/dev/null
  psql_admin "SELECT pg_reload_conf()" >/dev/null
  for i in $(seq 100); do
    [ "$(psql_admin "SELECT sync_state FROM pg_stat_replication WHERE application_name = 'standby1'")" = sync ] && break
    [ "$i" -lt 100 ] || { echo "net.sh: the standby does not become synchronous" >&2; return 1; }
    sleep 0.1
  done
  sed -e "s/^PGHOST=.*/PGHOST=$server_name,$server_name/" \
      -e "s/^PGHOSTADDR=.*/PGHOSTADDR=$server_ip,$standby_ip/" "$dir/client.env" > "$dir/client-ha.env"
  echo "PGTARGETSESSIONATTRS=read-write" >> "$dir/client-ha.env"
}

promote() {
  as_pg "$(bindir)/pg_ctl" -D "$dir/standby" -w -t 60 promote >/dev/null
}

# Back to one server: the standby stopped and gone, the first one running
# and waiting for no standby.
standby_down() {
  local bin
  bin=$(bindir) || return 0
  if [ -f "$dir/standby/postmaster.pid" ]; then
    as_pg "$bin/pg_ctl" -D "$dir/standby" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir/standby" "$dir/sock-sb" "$dir/client-ha.env"
  if [ -e "/run/netns/$(ns sb)" ]; then
    local pids
    pids=$(ip netns pids "$(ns sb)" 2>/dev/null || true)
    [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
    ip netns delete "$(ns sb)" 2>/dev/null || true
  fi
  [ -f "$dir/data/PG_VERSION" ] || return 0
  [ -f "$dir/data/postmaster.pid" ] || server_start
  sed -i '/^hostssl replication /d' "$dir/data/pg_hba.conf"
  psql_admin "ALTER SYSTEM RESET synchronous_standby_names" >/dev/null
  psql_admin "SELECT pg_reload_conf()" >/dev/null
}

down() {
  [ ! -d "$dir/standby" ] || { as_pg "$(bindir)/pg_ctl" -D "$dir/standby" -m immediate -w -t 30 stop >/dev/null 2>&1 || true; }
  server_stop
  kill_pidfile "$dir/wire.pid"
  kill_pidfile "$dir/vde-c3.pid"
  kill_pidfile "$dir/vde-br.pid"
  local h n pids tries
  for h in "${hosts[@]}" sb; do
    n=$(ns "$h")
    [ -e "/run/netns/$n" ] || continue
    # Whatever still runs there was started by these tests: a client left
    # by a failed row, a server that would not stop.
    for tries in 1 2 3 4 5 6 7 8 9 10; do
      pids=$(ip netns pids "$n" 2>/dev/null || true)
      [ -n "$pids" ] || break
      if [ "$tries" -lt 5 ]; then kill $pids 2>/dev/null || true; else kill -9 $pids 2>/dev/null || true; fi
      sleep 0.5
    done
    ip netns delete "$n" 2>/dev/null || true
  done
  rm -rf "$dir"
  # Nothing is left: no namespace (and so none of their interfaces) and no
  # process of ours.
  local left=""
  for h in "${hosts[@]}" sb; do [ ! -e "/run/netns/$(ns "$h")" ] || left+=" namespace $(ns "$h")"; done
  if pgrep -f -- "$dir/" >/dev/null 2>&1; then left+=" processes: $(pgrep -f -a -- "$dir/" | xargs)"; fi
  [ -z "$left" ] || { echo "net.sh: left behind:$left" >&2; return 1; }
}

up() {
  [ "$(id -u)" -eq 0 ] || skip "not root: network namespaces need root"
  for t in ip nsenter nft openssl vde_switch wirefilter runuser; do
    command -v "$t" >/dev/null 2>&1 || skip "no $t (scripts/setup network installs what these tests need)"
  done
  local bin
  bin=$(bindir) || skip "no PostgreSQL server binaries"
  id postgres >/dev/null 2>&1 || skip "no user postgres to run the server as"
  down >/dev/null 2>&1 || true
  ip netns add "$(ns br)" 2>/dev/null || skip "the kernel refuses network namespaces"
  trap 'echo "net.sh: up failed; tearing down" >&2; down || true' ERR
  mkdir -p "$dir"
  chmod 755 "$dir"

  local h
  for h in srv c1 c2 c3; do ip netns add "$(ns "$h")"; done
  for h in "${hosts[@]}"; do ip -n "$(ns "$h")" link set lo up; done
  ip -n "$(ns br)" link add br0 type bridge
  ip -n "$(ns br)" link set br0 up
  # The server and c1, c2: a veth pair each, one end on the bridge.
  local i=0 addr
  for h in srv c1 c2; do
    case $h in srv) addr=$server_ip ;; c1) addr=$net.11 ;; c2) addr=$net.12 ;; esac
    ip -n "$(ns br)" link add "v-$h" type veth peer name eth0 netns "$(ns "$h")"
    ip -n "$(ns br)" link set "v-$h" master br0 up
    ip -n "$(ns "$h")" addr add "$addr/24" dev eth0
    ip -n "$(ns "$h")" link set eth0 up
  done
  # c3: tap - vde_switch - wirefilter - vde_switch - tap on the bridge.
  in_ns br vde_switch -s "$dir/vde-br" -t v-c3 -d -p "$dir/vde-br.pid" </dev/null >/dev/null 2>&1
  in_ns c3 vde_switch -s "$dir/vde-c3" -t eth0 -d -p "$dir/vde-c3.pid" </dev/null >/dev/null 2>&1
  for i in $(seq 50); do
    ip -n "$(ns br)" link show v-c3 >/dev/null 2>&1 && ip -n "$(ns c3)" link show eth0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip -n "$(ns br)" link set v-c3 master br0 up
  ip -n "$(ns c3)" addr add "$net.13/24" dev eth0
  ip -n "$(ns c3)" link set eth0 up
  wire_start 0
  printf '%s\n' "${hosts[@]/#/$tag-}" > "$dir/names"

  # A throw-away CA and the server's certificate for its name.
  local tls=$dir/tls
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=recmgr test CA" \
    -keyout "$tls/ca.key" -out "$dir/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$server_name" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s\n' "$server_name" > "$tls/ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$dir/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/ext" -out "$tls/server.crt" 2>/dev/null
  rm -f "$tls/ca.key"
  chown -R postgres: "$tls"
  chmod 600 "$tls/server.key"

  # The server: TLS with a SCRAM password from the clients' network only.
  mkdir -p "$dir/data" "$dir/sock" "$dir/log"
  chown postgres: "$dir/data" "$dir/sock" "$dir/log"
  chmod 700 "$dir/sock"
  as_pg "$bin/initdb" -D "$dir/data" -U recmgr -A trust -E UTF8 --no-sync \
    --no-instructions >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; false; }
  cat > "$dir/data/pg_hba.conf" <<EOT
local   all  recmgr                 trust
hostssl all  all     $net.0/24  scram-sha-256
EOT
  cat >> "$dir/data/postgresql.conf" <<EOT
listen_addresses = '$server_ip'
port = $port
unix_socket_directories = '$dir/sock'
ssl = on
ssl_cert_file = '$tls/server.crt'
ssl_key_file = '$tls/server.key'
password_encryption = 'scram-sha-256'
# A client gone with its network is noticed within seconds, and the
# transaction it had open is rolled back.
tcp_keepalives_idle = 5
tcp_keepalives_interval = 2
tcp_keepalives_count = 3
tcp_user_timeout = 10000
log_connections = on
log_disconnections = on
fsync = off
EOT
  server_start
  local password
  password=$(openssl rand -hex 16)
  # The password goes in through standard input, never on a command line
  # (which others may read) nor into the server's log.
  printf "CREATE ROLE lookup LOGIN PASSWORD '%s';\n" "$password" |
    as_pg "$bin/psql" -X -q -h "$dir/sock" -U recmgr -d postgres -v ON_ERROR_STOP=1 >/dev/null
  as_pg "$bin/psql" -X -q -h "$dir/sock" -U recmgr -d postgres -v ON_ERROR_STOP=1 \
    -c "CREATE DATABASE recmgr OWNER lookup" >/dev/null
  (umask 077
   printf '*:%s:recmgr:lookup:%s\n' "$port" "$password" > "$dir/pgpass"
   printf '*:%s:recmgr:lookup:%s\n' "$port" "$(openssl rand -hex 16)" > "$dir/pgpass-wrong")
  cat > "$dir/client.env" <<EOT
PGHOST=$server_name
PGHOSTADDR=$server_ip
PGPORT=$port
PGUSER=lookup
PGDATABASE=recmgr
PGSSLMODE=verify-full
PGSSLROOTCERT=$dir/ca.crt
PGPASSFILE=$dir/pgpass
PGSERVICEFILE=/dev/null
PGCONNECT_TIMEOUT=3
PGAPPNAME=recmgr-net-test
EOT
  printf 'PGHOST=%s\nPGPORT=%s\nPGUSER=recmgr\nPGDATABASE=recmgr\nPGSERVICEFILE=/dev/null\n' \
    "$dir/sock" "$port" > "$dir/admin.env"
  # Every client host reaches the server.
  for h in c1 c2 c3; do
    for i in $(seq 50); do
      in_ns "$h" bash -c "exec 3<>/dev/tcp/$server_ip/$port" 2>/dev/null && break
      [ "$i" -lt 50 ] || { echo "net.sh: $h does not reach the server" >&2; false; }
      sleep 0.1
    done
  done
  trap - ERR
  echo "net.sh: up in $dir (namespaces $tag-*)"
}

# cut HOST both|answers|off: nftables in the client's namespace.
cut_link() {
  local h=$1 what=$2
  case $h in c1|c2|c3) ;; *) usage ;; esac
  in_ns "$h" nft delete table inet recmgr_cut 2>/dev/null || true
  case $what in
    off) ;;
    both)
      in_ns "$h" nft -f - <<EOT
table inet recmgr_cut {
  chain in { type filter hook input priority 0; policy accept; ip saddr $server_ip drop; }
  chain out { type filter hook output priority 0; policy accept; ip daddr $server_ip drop; }
}
EOT
      ;;
    answers)
      in_ns "$h" nft -f - <<EOT
table inet recmgr_cut {
  chain in { type filter hook input priority 0; policy accept; ip saddr $server_ip drop; }
}
EOT
      ;;
    *) usage ;;
  esac
}

case $cmd in
  up) up ;;
  down) down ;;
  cut) [ $# -eq 4 ] || usage; cut_link "$3" "$4" ;;
  delay) [ $# -eq 3 ] || usage; wire_start "$3" ;;
  server)
    [ $# -eq 3 ] || usage
    case $3 in stop) server_stop ;; start) server_start ;; kill) server_kill ;; *) usage ;; esac
    ;;
  standby) standby_up ;;
  promote) promote ;;
  standby-off) standby_down ;;
  *) usage ;;
esac
