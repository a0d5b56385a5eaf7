#!/bin/sh
# The Windows rows side by side with Linux's, in one run on the same data:
# bench/windows/lookup_rows built for Linux (NATIVE) and for Windows
# (WINDOWS_DIR/lookup_rows.exe beside lkup.dll and our w3btrv7.dll, under
# Wine), the ratio of each row, and the goal (at most 2x).
#   run.sh NATIVE WINDOWS_DIR ENTRIES [ENTRIES-TO-LOAD]
set -eu
native=$1 windir=$2 entries=$3 count=${4:-100000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all WINEARCH=win32
# The entries in CP932, as the files keep their text, the same bytes for both.
iconv -c -f UTF-8 -t CP932 "$entries" > "$work/entries.tsv"
"$native" "$work/entries.tsv" "$work/linux.dat" "$count" > "$work/linux.rows"
(cd "$windir" && wine lookup_rows.exe "$(winepath -w "$work/entries.tsv")" \
  "$(winepath -w "$work/windows.dat")" "$count") | tr -d '\r' > "$work/windows.rows"
printf '%-18s %12s %12s %7s %s\n' row linux_ns wine_ns ratio goal
sort -o "$work/linux.rows" "$work/linux.rows"
sort -o "$work/windows.rows" "$work/windows.rows"
join "$work/linux.rows" "$work/windows.rows" | while read -r row l w; do
  ratio=$(awk -v l="$l" -v w="$w" 'BEGIN { printf "%.2f", w / l }')
  ok=$(awk -v r="$ratio" 'BEGIN { print (r <= 2.0 ? "met (<= 2x)" : "missed (> 2x)") }')
  printf '%-18s %12s %12s %7s %s\n' "$row" "$l" "$w" "$ratio" "$ok"
done
