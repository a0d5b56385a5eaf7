#!/usr/bin/env bash
# The figures of postgresql: files across hosts (bench/RESULTS.md): the
# library's lookups and inserts from a client host, as lkup_bench measures
# them, over a veth link and over the VDE wire with 0 ms, 1 ms one way
# (LR1), 1 ms and 2 ms each way added (wirefilter delays in whole
# milliseconds), each with its round trip as psql's median of 20
# "SELECT 1"; whole prefix lookups of 1, 10 and 100 entries at the same
# round trips; then the inserts per second of one and of two client hosts
# inserting into one file at once.  RECMGR_MEASURE_RUNS picks the runs
# ("c1 0;c3 2": veth, and the wire with 2 ms each way).  As root; builds the
# hosts with net.sh and tears them down at the end.
#
#   measure.sh LKUP_BENCH NETWORK_TEST [RECORDS]
#
# LKUP_BENCH is bench/lkup_bench of a build with LKUP_BUILD_BENCH=ON,
# NETWORK_TEST recmgr/tests/pg_network/recmgr_pg_network_test (its --host
# mode inserts); RECORDS is the size of the file the lookups run on.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 LKUP_BENCH NETWORK_TEST [RECORDS]" >&2; exit 2; }
bench=$(realpath "$1")
host=$(realpath "$2")
records=${3:-20000}
dir=/tmp/recmgr-net-measure-$$
bash "$here/net.sh" up "$dir"
trap 'bash "$here/net.sh" down "$dir"' EXIT
tag=$(head -1 "$dir/names")
tag=${tag%-br}
# The server flushes its log at each commit, as the server of the
# Unix-socket figures does.
(set -a; . "$dir/admin.env"; set +a
 runuser -u postgres -- psql -X -q -c "ALTER SYSTEM SET fsync = on" -c "SELECT pg_reload_conf()" >/dev/null)
set -a; . "$dir/client.env"; set +a
in_ns() { local h=$1; shift; nsenter --net="/run/netns/$tag-$h" -- "$@"; }

{ echo '\timing on'; for i in $(seq 20); do echo 'SELECT 1;'; done; } > "$dir/rtt.sql"
IFS=';' read -r -a runs <<< "${RECMGR_MEASURE_RUNS:-c1 0;c3 0;c3 LR1;c3 1;c3 2}"
for run in "${runs[@]}"; do
  set -- $run
  bash "$here/net.sh" delay "$dir" "$2"
  rtt=$(in_ns "$1" psql -X -At -f "$dir/rtt.sql" | awk '/^Time/ { print $2 }' | sort -n | sed -n 10p)
  echo "== from $1 ($( [ "$1" = c3 ] && echo "VDE wire, delay $2" || echo veth)): round trip $rtt ms"
  in_ns "$1" "$bench" --quick --postgresql --pg-records "$records" \
    --benchmark_filter=lkup_pg 2>/dev/null | grep -E '^(find|insert|open_close|bulk_load)[^ ]*/lkup_pg ' || true
done
bash "$here/net.sh" delay "$dir" 0

# Whole prefix lookups, as the library makes them, of 1, 10 and 100
# entries (w1-00001, w1-0000, w1-000 among w1-00000 .. w1-00999): the mean
# time of one, at each round trip.
printf 'create net_lookup\nopen net_lookup\ninsert 1 0 1000\n' | in_ns c1 "$host" --host >/dev/null
for run in "${runs[@]}"; do
  set -- $run
  bash "$here/net.sh" delay "$dir" "$2"
  rtt=$(in_ns "$1" psql -X -At -f "$dir/rtt.sql" | awk '/^Time/ { print $2 }' | sort -n | sed -n 10p)
  for prefix in w1-00001 w1-0000 w1-000; do
    printf 'open net_lookup\nlookup %s 3\nlookup %s 20\n' "$prefix" "$prefix" |
      in_ns "$1" "$host" --host | tail -1 |
      awk -v h="$1" -v d="$2" -v r="$rtt" -v p="$prefix" \
        '{ printf "== lookup of %d entries (%s) from %s, delay %s, round trip %s ms: %.2f ms\n", $3, p, h, d, r, $4 / 1000 }'
  done
done
bash "$here/net.sh" delay "$dir" 0

# inserts HOST C N: N single inserts of host C into the shared file.
inserts() { printf 'open net_rate\ninsert %s 0 %s\n' "$2" "$3" | in_ns "$1" "$host" --host; }
printf 'create net_rate\n' | in_ns c1 "$host" --host >/dev/null
n=1000
for hosts in "c1" "c1 c2"; do
  t0=$(date +%s.%N)
  c=0
  for h in $hosts; do c=$((c + 1)); inserts "$h" "$c" "$n" > "$dir/rate-$h" & done
  wait
  t1=$(date +%s.%N)
  echo "== inserts from $hosts at once: $(cat "$dir"/rate-* | awk '{ printf "%s ", $1 }')statuses; " \
    "$(awk -v a="$t0" -v b="$t1" -v k="$(wc -w <<<"$hosts")" -v n="$n" 'BEGIN { printf "%.0f inserts/s in all", k * n / (b - a) }')"
  rm -f "$dir"/rate-*
done
