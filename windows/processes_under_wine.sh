#!/bin/sh
# recmgr for Windows under Wine, across processes and against real files:
# two processes inserting into one file beside a reader; a thread that a
# call starts, begun when the call returns; an open beside a process that
# is ending with the file open; a writer beside a larger map of the file;
# a process killed
# (SIGKILL of its Wine process) in the middle of single-insert commits,
# after which every acknowledged insert is there and the check passes; a
# read-only file; a file in use; a Japanese file name under a Japanese locale; files of
# the other word size, each way (1002), and a dump carried across in the
# export format.
#   processes_under_wine.sh WINE WINEPREFIX BIN_DIR [LKUP_TOOL]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
wine=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEARCH=win32
unset DISPLAY
bin=$3
tool=${4:-}
run=$bin/processes_run
rm -rf "$run"
mkdir -p "$run"
cd "$run"
cp "$bin/processes_program.exe" .
# The program's lines, without the CR that Wine's C run-time adds.
p() { "$wine" processes_program.exe "$@" | tr -d '\r'; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
. "$top/windows/wine_test_common.sh"
# One Wine server for the whole run (the other Wine tests may share it),
# with none of this test's output.
start_wine_session "$wine" processes_program.exe
# A program told to stop by a file (below) is told so however this ends.
trap ': > "$run/a.stop"; : > "$run/held.stop"; : > "$run/keep.stop"; : > "$run/s.go"; : > "$run/s.stop"' EXIT
# The server that wine starts by itself (Debian's, with -p0) ends as soon
# as its last program has; a program started just then may find it ending
# ("recvmsg: Connection reset by peer", and no line of its own), and the
# other Wine tests share it.  A program of ours keeps it all along (one
# that found it ending is started again).
rm -f keep.stop keep.out
for try in 1 2 3; do
  "$wine" processes_program.exe keep keep.stop < /dev/null > keep.out 2> /dev/null & keeper=$!
  tries=0
  until lines_at_least 1 keep.out || ! kill -0 $keeper 2> /dev/null || [ $tries -ge 600 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  lines_at_least 1 keep.out && break
  [ "$try" != 3 ] || fail "no program keeps the Wine server (it ended, or did not start in 60 s)"
done

# Two writers and a reader at once: the second writer and the reader
# start once the first has committed, and end before it does (it writes
# until told to stop, by a.stop).  The first pauses between its commits,
# as a program does: a writer that commits without a pause can keep
# another out past the bound (the gate is polled, not queued), on Linux
# as here.
# Each one's FAIL line carries its standard error, with Wine's errors
# (which WINEDEBUG=-all hides: a program that could not start, for one),
# and the reader's its output (where Wine's debugger writes a crash).
p create f.dat > /dev/null || fail "create f.dat"
rm -f a.stop
WINEDEBUG=err+all "$wine" processes_program.exe insert f.dat 100000 a 5 a.stop > a.acked 2> a.err &
a=$!
wait_for "the first writer's first commit" $a lines_at_least 1 a.acked || true
WINEDEBUG=err+all "$wine" processes_program.exe insert f.dat 100 b > b.acked 2> b.err & b=$!
WINEDEBUG=err+all "$wine" processes_program.exe read f.dat 40 > read.out 2> read.err & r=$!
said() { tail -n 30 "$@" | tr -d '\r'; }
wait $b || { status=$?; fail "writer b: exit status $status: $(said b.err)"; }
wait $r || { status=$?; fail "the reader beside the writers: exit status $status: $(said read.err read.out)"; }
kill -0 $a 2> /dev/null || fail "the first writer ended before the second: they did not overlap"
: > a.stop
wait $a || { status=$?; fail "writer a: exit status $status: $(said a.err)"; }
a_acked=$(wc -l < a.acked)
out=$(p verify f.dat a.acked b.acked)
[ "$out" = "verify $((a_acked + 100)) records, 0 failures" ] ||
  fail "two writers ($a_acked and 100 acknowledged inserts): $out"

# A program may end as soon as a call returns, so a thread that recmgr
# starts in a call (the reaper of kept reads, once a process's first
# reads are past) has begun to run when the call returns, however slowly
# it starts (the program makes each start a second slower).  A thread not yet begun when its
# process ends kills the process under Wine: SIGSEGV, after the work.
# (Every thread of the process is counted, so one of Wine's own, begun,
# would change both numbers alike.)
out=$(p threads f.dat)
threads=${out#after read *: }
threads=${threads%% threads, *}
case "$out" in
  "after read "*": $threads threads, $threads begun") [ "$threads" -ge 2 ] ;;
  *) false ;;
esac || fail "the thread a read started had not begun when the read returned: $out"

# A program that ends with a file open leaves it as its handles are
# closed, one by one: the lock table's mutexes (named objects, gone with
# their last handle) may go before its lock on the table.  An open at
# that moment waits for the table to be let go, and makes it afresh; here
# the program holds the table so, until the open has returned or for
# half a second.
out=$(p table_held f.dat)
[ "$out" = "open 0" ] || fail "an open while the table's last user is ending: $out"

# A writer whose map is smaller than the file that another process has
# grown since (an aborted transaction's map) and maps: the writer's map
# grows to what its data needs, short of the file's end, and its insert
# goes in.  LMDB set the file's end to its new map's, a cut refused while
# the other maps the file, and went on with no map: a page fault.
p create s.dat > /dev/null || fail "create s.dat"
rm -f s.go s.stop
WINEDEBUG=err+all "$wine" processes_program.exe insert_when s.dat s.go > s_w.out 2> s_w.err & w=$!
wait_for "the writer that opened s.dat first" $w lines_at_least 1 s_w.out || true
"$wine" processes_program.exe grow_abort s.dat 250000 s.stop > s_h.out 2> s_h.err & h=$!
wait_for "the program that grows s.dat" $h lines_at_least 1 s_h.out || true
: > s.go
wait $w || { status=$?; fail "a writer beside a larger map: exit status $status: $(said s_w.err s_w.out)"; }
: > s.stop
wait $h || { status=$?; fail "the program that grew s.dat: exit status $status: $(said s_h.err s_h.out)"; }
out=$(p verify s.dat)
[ "$out" = "verify 1 records, 0 failures" ] || fail "a writer beside a larger map: $out"

# A writer killed in the middle of its commits: once it has made a few.
p create k.dat > /dev/null || fail "create k.dat"
"$wine" processes_program.exe insert k.dat 1000000 k > k.acked & k=$!
wait_for "the writer's first commits" $k lines_at_least 20 k.acked || true
kill -9 $k 2> /dev/null || true
wait $k 2> /dev/null || true
acked=$(wc -l < k.acked)
[ "$acked" -gt 0 ] || fail "the killed writer acknowledged nothing"
out=$(p verify k.dat k.acked)
[ "${out% records, 0 failures}" != "$out" ] || fail "after the kill: $out"
echo "killed after $acked acknowledged inserts: $out"

# A transaction that outgrows its map (a new file's is 1 MiB, grown to the
# data and at least 8 MiB more before each transaction; this one needs
# about 40 MiB): done again in a larger map, whole.  Into an empty file
# (the indexes built at commit) and into one with a record (each insert
# into the indexes at once).  Where its inserts are too many to keep
# (here: over a MiB), it fails whole with 1001 and nothing is written.
p create t1.dat > /dev/null || fail "create t1.dat"
out=$(p transaction t1.dat 250000 t)
[ "${out%% size *}" = "inserted 250000 status 0 end 0" ] || fail "a large transaction: $out"
size=${out##* size }
[ "$size" -lt 67108864 ] || fail "a large transaction: the file grew to $size bytes"
out=$(p verify t1.dat)
[ "$out" = "verify 250000 records, 0 failures" ] || fail "a large transaction: $out"
echo "a transaction of 250,000 inserts into a new file: $size bytes"
p create t2.dat > /dev/null || fail "create t2.dat"
p insert t2.dat 1 x > /dev/null || fail "insert into t2.dat"
out=$(p transaction t2.dat 250000 t)
[ "${out%% size *}" = "inserted 250000 status 0 end 0" ] || fail "a large transaction after a record: $out"
out=$(p verify t2.dat)
[ "$out" = "verify 250001 records, 0 failures" ] || fail "a large transaction after a record: $out"
p create t3.dat > /dev/null || fail "create t3.dat"
p insert t3.dat 1 x > /dev/null || fail "insert into t3.dat"
out=$(p transaction t3.dat 250000 t 1048576 2> t3.why)
case "$out" in
  "inserted 250000 "*) fail "a transaction too large to keep: $out" ;;
  "inserted "*" status 1001 end 1001 size "*) ;;
  *) fail "a transaction too large to keep: $out" ;;
esac
grep -q "outgrew the file's map" t3.why || fail "a transaction too large to keep: no reason ($(cat t3.why))"
out=$(p verify t3.dat)
[ "$out" = "verify 1 records, 0 failures" ] || fail "a transaction too large to keep left: $out"

# A read-only file opens for reading and an insert gives 46: with its
# lock file, with that read-only too, and in a directory its user may not
# write with no lock file (read without the lock table).  Wine keeps the
# read-only attribute in the file's mode, which root may write whatever
# it says: as root, this runs as nobody, in a Wine prefix of its own.
readonly_checks() { # readonly_checks COMMAND...: COMMAND runs processes_program.exe
  "$@" create r.dat > /dev/null || fail "create r.dat"
  "$@" insert r.dat 2 r > /dev/null || fail "insert into r.dat"
  chmod a-w r.dat
  out=$("$@" readonly r.dat | tr -d '\r')
  [ "$out" = "open 0 insert 46" ] || fail "read-only file: $out"
  chmod a-w r.dat-lock
  out=$("$@" readonly r.dat | tr -d '\r')
  [ "$out" = "open 0 insert 46" ] || fail "read-only file and lock file: $out"
  rm -f r.dat-lock
  chmod a-w .
  out=$("$@" readonly r.dat | tr -d '\r')
  [ "$out" = "open 0 insert 46" ] || fail "read-only file in a read-only directory: $out"
  out=$("$@" verify r.dat | tr -d '\r')
  [ "$out" = "verify 2 records, 0 failures" ] || fail "read-only file: $out"
  chmod u+w .
}
if [ "$(id -u)" != 0 ]; then
  mkdir ro && (cd ro && cp ../processes_program.exe . && readonly_checks "$wine" processes_program.exe)
elif command -v runuser > /dev/null && ro=$(mktemp -d) && chown nobody "$ro"; then
  cp processes_program.exe "$ro/" && chown nobody "$ro/processes_program.exe"
  (cd "$ro" && readonly_checks runuser -u nobody -- env HOME="$ro" WINEPREFIX="$ro/prefix" \
    WINEDEBUG=-all WINEARCH=win32 "$wine" processes_program.exe)
  # Its Wine server goes first: it writes into the prefix as it ends.
  runuser -u nobody -- env WINEPREFIX="$ro/prefix" "${wine%wine*}wineserver${wine##*wine}" -w ||
    true
  chmod -R u+w "$ro" && rm -rf "$ro"
else
  echo "read-only file: skipped (root, and no runuser to be another user)"
fi

# A file in use by another process: a creation over it waits for it up
# to the bound, then gives 85 and changes nothing; inserts beside it go
# in.  One that another program holds shared with nobody (CreateFile
# without sharing, as some backup programs do): open and create give 85.
# The holder holds the file until told to let go (held.stop).
p create u.dat > /dev/null && p insert u.dat 1 u > /dev/null || fail "u.dat"
rm -f held.stop
"$wine" processes_program.exe hold u.dat held.stop > held.out & h=$!
wait_for "the process holding u.dat" $h lines_at_least 1 held.out || true
out=$(p create u.dat 1000)
[ "$out" = "create 85" ] || fail "a creation over a file in use: $out"
p insert u.dat 1 v > /dev/null || fail "an insert beside a process that has the file open"
: > held.stop
wait $h || fail "the process holding u.dat"
# (Another file for its line: the shell may make it only after the wait's
# first look.)
rm -f held.stop
"$wine" processes_program.exe hold u.dat held.stop alone > held_alone.out & h=$!
wait_for "the program holding u.dat alone" $h lines_at_least 1 held_alone.out || true
out=$(p open u.dat)
[ "$out" = "open 85" ] || fail "opening a file another program holds alone: $out"
out=$(p create u.dat 1000)
[ "$out" = "create 85" ] || fail "creating over a file another program holds alone: $out"
: > held.stop
wait $h || fail "the program holding u.dat alone"
out=$(p verify u.dat)
[ "$out" = "verify 2 records, 0 failures" ] || fail "the file in use: $out"

# A Japanese name under a Japanese locale: the caller's name in CP932
# (日本語.dat), LMDB's in UTF-8, and on the host the name in UTF-8.  Wine
# takes the ANSI code page from the locale's name and the host's file
# names through the locale's character set, so the locale must exist: it
# is made here, in a directory of the test's own (LOCPATH).
cp932=hex:93fa967b8cea2e646174
utf8=$(printf '\346\227\245\346\234\254\350\252\236.dat')
if localedef -i ja_JP -f UTF-8 "$run/ja_JP.UTF-8" > /dev/null 2>&1; then
  export LOCPATH=$run LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
  p create $cp932 > /dev/null
  [ -f "$utf8" ] && [ -f "$utf8-lock" ] || fail "no file called $utf8 on the host"
  p insert $cp932 3 j > /dev/null
  out=$(p verify $cp932)
  [ "$out" = "verify 3 records, 0 failures" ] || fail "Japanese name: $out"
  # A lead byte with nothing after it is no CP932 text: 11, for both.
  out=$(p open hex:612e81)
  [ "$out" = "open 11" ] || fail "a name that is not CP932: $out"
  out=$(p create hex:612e81)
  [ "$out" = "create 11" ] || fail "creating a name that is not CP932: $out"
  unset LOCPATH LANG LC_ALL
else
  echo "Japanese name: skipped (localedef cannot make ja_JP.UTF-8: the locales package)"
fi

# Files of the 64-bit Linux build here, and of this build there: each
# side tells a file of the other word size (1002, with the way across),
# and the export format carries the records across, byte for byte.
if [ -n "$tool" ] && [ -x "$tool" ]; then
  "$tool" create linux.dat > /dev/null 2>&1
  out=$(p open linux.dat)
  [ "$out" = "open 1002" ] || fail "a Linux file under Wine: $out"
  p create wine.dat > /dev/null && p insert wine.dat 2 w > /dev/null || fail "wine.dat"
  for command in "info wine.dat" "dump wine.dat" "check wine.dat" "salvage wine.dat salvaged.dat"; do
    # shellcheck disable=SC2086
    if "$tool" $command > linux.out 2>&1; then
      fail "lkup $command on a file of the Windows build: no failure"
    fi
    grep -q "status 1002: .*made by a 32-bit build.*lkup dump --format export.*lkup load" linux.out ||
      fail "lkup $command on a file of the Windows build: $(cat linux.out)"
  done
  [ ! -e salvaged.dat ] || fail "salvage of a file of the Windows build made a file"
  entries=$top/tools/lkup/sample/entries.tsv
  if [ -d /usr/share/mecab/dic/ipadic ]; then
    bash "$top/scripts/ipadic-entries" | head -n 50000 > entries.tsv
    entries=entries.tsv
  fi
  "$tool" create made_on_linux.dat > /dev/null 2>&1 &&
    "$tool" load made_on_linux.dat "$entries" > /dev/null &&
    "$tool" dump made_on_linux.dat --format export > linux.exp || fail "a dump on Linux"
  out=$(p load across.dat linux.exp)
  case "$out" in "load 0, "*) ;; *) fail "the Linux dump loaded here: $out" ;; esac
  p dump across.dat wine.exp > /dev/null || fail "the dump here"
  cmp -s linux.exp wine.exp || fail "the dump here differs from the Linux one it was loaded from"
  "$tool" create back.dat > /dev/null 2>&1 && "$tool" load back.dat wine.exp --format export > /dev/null &&
    "$tool" dump back.dat --format export > back.exp || fail "the dump from here loaded on Linux"
  cmp -s linux.exp back.exp || fail "the dump from here, loaded on Linux, dumps differently"
  echo "across word sizes: ${out#load 0, }, the same $(wc -c < linux.exp) bytes both ways"
fi

# The server was kept all along: its program is still there.
kill -0 $keeper 2> /dev/null || fail "the program that kept the Wine server ended before the test"
[ "$failures" = 0 ] || exit 1
echo "processes under Wine: ok"
