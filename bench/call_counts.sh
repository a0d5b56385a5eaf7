#!/usr/bin/env bash
# Instructions per call of each lookup on each store, by callgrind (which
# the machine's load does not move): lkup_call_count's N calls, counted
# inside its loop only (the open of a file may walk it, or not), over N.
# The files are those a run of lkup_bench left in BUILD_DIR/bench-data.
#
#   bench/call_counts.sh BUILD_DIR [N] [STORES] [OPS]
#   e.g. bench/call_counts.sh build/bench 20000 "lkup lmdb sqlite_held" "find3_first find4"
# The library's side comes from LD_LIBRARY_PATH when that is set.
set -euo pipefail
build=$(realpath "${1:?usage: call_counts.sh BUILD_DIR [N] [STORES] [OPS]}")
n=${2:-20000}
stores=${3:-lkup lmdb lmdb_kept sqlite_held}
ops=${4:-find1_first find3_first find4 find5 find6_first find1_next find3_next find6_next}
bin=$build/bench/lkup_call_count
data=$build/bench-data
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
total() {
  valgrind --tool=callgrind --toggle-collect='*run<*' --callgrind-out-file="$out/$1.$2.$3" \
    "$bin" "$data" "$1" "$2" "$3" >/dev/null 2>&1
  sed -n 's/^totals: //p' "$out/$1.$2.$3"
}
printf '%-12s' op; for s in $stores; do printf '%14s' "$s"; done; echo
for op in $ops; do
  printf '%-12s' "$op"
  for s in $stores; do
    printf '%14d' $(($(total "$s" "$op" "$n") / n))
  done
  echo
done
