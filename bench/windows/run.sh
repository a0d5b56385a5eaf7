#!/bin/sh
# The Windows rows side by side with Linux's, in one run on the same data:
# bench/windows/lookup_rows built for Linux (NATIVE) and for Windows
# (WINDOWS_DIR/lookup_rows.exe beside lkup.dll and our w3btrv7.dll, under
# Wine), and their floor, floor_rows (NATIVE's directory and WINDOWS_DIR),
# RUNS times in turn; prints each row's values per run, their medians, the
# ratio of the medians, and the goal (at most 2x).  With BEFORE_DIR (an
# earlier build's WINDOWS_DIR), its rows are measured in the same turns
# and shown beside.
#   run.sh NATIVE WINDOWS_DIR ENTRIES [ENTRIES-TO-LOAD [RUNS [BEFORE_DIR]]]
set -eu
native=$1 windir=$2 entries=$3 count=${4:-100000} runs=${5:-1} before=${6:-}
floor=$(dirname "$native")/lkup_windows_floor_rows_native
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all WINEARCH=win32
# The entries in CP932, as the files keep their text, the same bytes for both.
iconv -c -f UTF-8 -t CP932 "$entries" > "$work/entries.tsv"
# Only the rows (NAME NANOSECONDS) of a program's output, with SIDE RUN after.
rows() { awk -v tag="$1" 'NF == 2 && $2 ~ /^[0-9]+$/ { print $0, tag }' >> "$work/rows"; }
wine_rows() {  # DIR SIDE RUN
  (cd "$1" && wine lookup_rows.exe "$(winepath -w "$work/entries.tsv")" \
    "$(winepath -w "$work/$2.dat")" "$count" 2>/dev/null &&
    wine floor_rows.exe "$(winepath -w "$work/$2.floor")") |
    tr -d '\r' | rows "$2 $3"
  rm -f "$work/$2.dat" "$work/$2.dat-lock" "$work/$2.floor"
}
run=1
while [ "$run" -le "$runs" ]; do
  { "$native" "$work/entries.tsv" "$work/linux.dat" "$count" 2>/dev/null &&
    "$floor" "$work/linux.floor"; } | rows "linux $run"
  rm -f "$work/linux.dat" "$work/linux.dat-lock" "$work/linux.floor"
  wine_rows "$windir" wine "$run"
  [ -z "$before" ] || wine_rows "$before" before "$run"
  run=$((run + 1))
done
# rows: ROW NS SIDE RUN.  The median of each row and side (the lower middle
# value of an even count).
median() {  # ROW SIDE
  awk -v r="$1" -v s="$2" '$1 == r && $3 == s { print $2 }' "$work/rows" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}
values() {  # ROW SIDE
  awk -v r="$1" -v s="$2" '$1 == r && $3 == s { printf "%s%s", sep, $2; sep = "/" }' "$work/rows"
}
printf '%-18s %12s %12s %7s %-14s' row linux_ns wine_ns ratio goal
[ -z "$before" ] || printf ' %12s %7s' before_ns ratio
printf '  (per run: linux; wine'
[ -z "$before" ] || printf '; before'
printf ')\n'
for row in $(awk '{ print $1 }' "$work/rows" | sort -u); do
  l=$(median "$row" linux) w=$(median "$row" wine)
  ratio=$(awk -v l="$l" -v w="$w" 'BEGIN { printf "%.2f", w / l }')
  ok=$(awk -v r="$ratio" 'BEGIN { print (r <= 2.0 ? "met" : "missed") }')
  printf '%-18s %12s %12s %7s %-14s' "$row" "$l" "$w" "$ratio" "$ok"
  if [ -n "$before" ]; then
    b=$(median "$row" before)
    printf ' %12s %7s' "$b" "$(awk -v l="$l" -v b="$b" 'BEGIN { printf "%.2f", b / l }')"
  fi
  printf '  (%s; %s' "$(values "$row" linux)" "$(values "$row" wine)"
  [ -z "$before" ] || printf '; %s' "$(values "$row" before)"
  printf ')\n'
done
