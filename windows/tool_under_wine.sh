#!/bin/sh
# lkup.exe under Wine, beside lkup.dll and our w3btrv7.dll only, on real
# files: help; create, load (the demo's Japanese entries), find, dump,
# check and info; dump -> load -> dump giving the same bytes, in both
# formats, through files and through pipes (binary standard streams: a
# CR LF or a Ctrl-Z byte inside a record comes back as it went); a TSV
# with CR LF line ends; a reader that goes away; Ctrl-C; copy, salvage
# and replace; a Japanese file name; and, given the Linux tool, the same
# dumps from both for the same input.
# In parts, each a test of its own: commands (help to replace, and the
# Japanese name), streams (the round trips to the Linux tool's), and
# system_code_page (the tool as a Windows older than 10 1903 runs it).
#   tool_under_wine.sh commands|streams|system_code_page WINE WINEPREFIX BIN_DIR SAMPLE_TSV
#                      [LINUX_TOOL]
set -eu
part=$1
shift
wine=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEARCH=win32
# Wine reads the command line in the Unix locale's code set: UTF-8 here.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY
bin=$3
sample=$4
script_dir=$(cd "$(dirname "$0")" && pwd)
linux_tool=${5:-}
run=$bin/tool_run_$part
rm -rf "$run"
mkdir -p "$run"
cd "$run"
w() { "$wine" "$bin/lkup.exe" "$@"; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
. "$script_dir/wine_test_common.sh"
# One Wine server for the whole run rather than one per command (the other
# Wine tests may share it), with none of this test's output.
start_wine_session "$wine" "$bin/lkup.exe" --version
# waits_for_entries PID: the load has taken what the writer has given so
# far (at least one entry) and waits on the pipe for more.
waits_for_entries() { [ -e given ] && reads_pipe "$1" "$run/fifo" "$run/int.dat"; }
# expect STATUS DESCRIPTION COMMAND...: the command's exit status.
expect() {
  want=$1 what=$2
  shift 2
  set +e
  "$@"
  got=$?
  set -e
  [ "$got" = "$want" ] || fail "$what: exit status $got, expected $want"
}

commands() {
  out=$(w --help) || fail "--help"
  case $out in *"find entries by text"*) ;; *) fail "--help: $out" ;; esac
  w --version | grep -q '^lkup [0-9]' || fail "--version"

  # create, load, find, check, info.  The library's own lines (its
  # Shift-JIS printf) come out on standard error in UTF-8, or for info on
  # standard output, its result.
  w create t.dat 2> err || fail "create"
  [ "$(cat err)" = "t.dat created successfully." ] || fail "create's line: $(cat err)"
  expect 2 "create over a file" w create t.dat 2> err
  grep -q "exists; give --force" err || fail "create over a file: $(cat err)"
  w load t.dat "$sample" > out || fail "load"
  grep -q "^loaded 45 entries into t.dat" out || fail "load: $(cat out)"
  out=$(w find t.dat 東京)
  [ "$out" = "$(grep '^東京' "$sample")" ] || fail "find 東京: $out"
  out=$(w find t.dat --key1 N 0000001)
  [ "$out" = "$(grep '^東京	' "$sample")" ] || fail "find --key1: $out"
  # --raw: CP932 out; the argument, characters here, converted all the same.
  out=$(w --raw find t.dat 東京 | iconv -f CP932 -t UTF-8)
  [ "$out" = "$(grep '^東京' "$sample")" ] || fail "--raw find 東京: $out"
  expect 1 "find of a text not there" w find t.dat 無い
  expect 3 "find in a missing file" w find missing.dat x 2> err
  grep -q "status 12" err || fail "find in a missing file: $(cat err)"
  [ "$(w check t.dat)" = "t.dat: consistent" ] || fail "check"
  w info t.dat > out || fail "info"
  grep -q "^records:    45$" out || fail "info: $(cat out)"
  grep -q "登録済ﾚｺｰﾄﾞ数 =    45" out || fail "info's statistics report: $(cat out)"
  # A name with a drive letter and backslashes; one in a directory that is
  # not there, said so (the tool's own diagnosis, with either separator).
  here=$("${wine}path" -w "$run" 2> /dev/null || echo "Z:$(echo "$run" | tr / '\\')")
  w create -q "$here\\windows.dat" && [ -f windows.dat ] || fail "create $here\\windows.dat"
  expect 3 "create in a missing directory" w create "$here\\none\\x.dat" 2> err
  grep -q "failed, status 25: create I/O error: No such file or directory" err ||
    fail "create in a missing directory: $(cat err)"
  # No PostgreSQL backend here: such a name is refused, not made a file.
  expect 2 "create of a postgresql: name" w create postgresql:words 2> err
  grep -q "postgresql:words: files in PostgreSQL need the record manager on Linux" err ||
    fail "create of a postgresql: name: $(cat err)"
  [ ! -e postgresql:words ] && [ ! -e postgresql ] || fail "a postgresql: name made a file: $(ls)"
  echo "not an entry file" > foreign.dat
  expect 3 "check of a file of another kind" w check foreign.dat 2> /dev/null

  # A line that cannot be loaded leaves the file as it was.
  printf '京\tN\t0000099\n京\tNN\t1\n' > bad.tsv
  expect 2 "load of a bad line" w load t.dat bad.tsv 2> err
  grep -q "bad.tsv: line 2" err || fail "load of a bad line: $(cat err)"

  # copy, salvage (its export loads back to the same dump), replace.
  w dump t.dat --format export > t.exp || fail "dump --format export"
  w create -q u.dat || fail "create u.dat"
  w copy t.dat copy.dat || fail "copy"
  [ "$(w check copy.dat)" = "copy.dat: consistent" ] || fail "check of the copy"
  expect 3 "copy over a file" w copy t.dat u.dat 2> /dev/null
  w salvage t.dat saved.exp 2> err || fail "salvage: $(cat err)"
  w create -q saved.dat && w load -q saved.dat --format export saved.exp || fail "load of saved.exp"
  w dump saved.dat --format export | cmp -s - t.exp || fail "salvage -> load -> dump"
  w replace copy.dat u.dat || fail "replace of a file not in use"
  w dump u.dat --format export | cmp -s - t.exp || fail "dump after replace"
  [ ! -e copy.dat ] || fail "replace left its new file's name"

  # A Japanese file name, as it is on the disk.
  w create -q 辞書.dat && w load -q 辞書.dat "$sample" || fail "create and load 辞書.dat"
  [ -f 辞書.dat ] || fail "辞書.dat is not on the disk under its name: $(ls)"
  [ "$(w find 辞書.dat 大阪 | cut -f1)" = "大阪" ] || fail "find in 辞書.dat"
}

streams() {
  # A record holding CR LF and a Ctrl-Z byte, which text-mode streams
  # would change, then the round trips: files in, pipes out and in.
  printf 'CR\\r\\nZ\\x1Aend\tN\t0000098001\t行末\n' > binary.tsv
  w create -q t.dat && w load -q t.dat "$sample" && w load -q t.dat binary.tsv ||
    fail "load of the sample and binary.tsv"
  w dump t.dat > t.tsv || fail "dump"
  w dump t.dat --format export > t.exp || fail "dump --format export"
  grep -q "$(printf 'Z\032end')" t.exp || fail "the Ctrl-Z byte is not in the export"
  w create -q u.dat && w load -q u.dat --format export < t.exp || fail "load of the export"
  w dump u.dat --format export | cmp -s - t.exp || fail "dump -> load -> dump, export format"
  w create -q v.dat && cat t.tsv | w load -q v.dat || fail "load of the dump from a pipe"
  w dump v.dat | cmp -s - t.tsv || fail "dump -> load -> dump, text format"
  sed 's/$/\r/' "$sample" > crlf.tsv
  w create -q crlf.dat && w load -q crlf.dat crlf.tsv || fail "load of CR LF lines"
  w create -q plain.dat && w load -q plain.dat "$sample" || fail "load of the sample"
  w dump plain.dat > plain.tsv
  w dump crlf.dat | cmp -s - plain.tsv || fail "CR LF lines load as LF lines do"

  # A reader that goes away ends a dump quietly, with status 0.
  for i in 1 2 3 4 5 6 7 8 9 10; do cat t.exp; done > ten.exp
  w create -q ten.dat && w load -q ten.dat --format export ten.exp || fail "load of ten.exp"
  { w dump ten.dat --format export 2> err && echo 0 > status || echo $? > status; } |
    head -c 10 > /dev/null
  [ "$(cat status)" = 0 ] && [ ! -s err ] ||
    fail "dump into a pipe closed early: exit status $(cat status): $(cat err)"

  # A closed or full standard output is a write error, said once, as on
  # Linux: nothing the library's files or the tool open takes its place.
  expect 2 "dump to a closed standard output" w dump t.dat 2> err >&-
  [ "$(cat err)" = "lkup: write error: Bad file descriptor" ] || fail "closed output: $(cat err)"
  expect 2 "find to a full disk" w find t.dat 東京 2> err > /dev/full
  [ "$(cat err)" = "lkup: write error: No space left on device" ] || fail "full disk: $(cat err)"

  # Ctrl-C (Wine makes SIGINT the console's Ctrl-C event) stops a load at
  # the next entry, rolled back, with 130; a second one ends it at once,
  # still rolled back.  The input comes from a pipe whose writer lives on.
  # The first Ctrl-C comes once the load has taken all the pipe has had
  # and waits for more (past its first insert, whose wait for other
  # writers a Ctrl-C ends at once).  Wine hands the event to the load's
  # handler on a thread of its own, at a time nothing here can see: in the
  # first case the writer goes on giving entries until the load has ended,
  # in the second Ctrl-C comes again until the load has ended.
  rm -f fifo
  mkfifo fifo
  w create -q int.dat
  rm -f ended given
  {
    i=1
    while [ ! -e ended ] && [ $i -le 300 ]; do
      printf '京\tN\t%010d\n' $((99000 + i))
      : > given
      sleep 0.2
      i=$((i + 1))
    done
  } > fifo &
  writer=$!
  # (wine itself, not a function's subshell, so that the signal reaches it)
  "$wine" "$bin/lkup.exe" load int.dat < fifo 2> err &
  load=$!
  if wait_for "the load waiting for its next entry" $load waits_for_entries $load; then
    kill -INT $load
  else
    kill -KILL $load 2> /dev/null || true
  fi
  expect 130 "load stopped by Ctrl-C" wait $load
  grep -q "interrupted; int.dat is unchanged" err || fail "load stopped by Ctrl-C: $(cat err)"
  : > ended
  wait $writer || true
  rm -f ended given
  {
    printf '京\tN\t0000099001\n'
    : > given
    i=0
    while [ ! -e ended ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
  } > fifo &
  writer=$!
  "$wine" "$bin/lkup.exe" load int.dat < fifo 2> /dev/null &
  load=$!
  if wait_for "the load waiting for its next entry" $load waits_for_entries $load; then
    kill -INT $load
    sent=1
    while [ $sent -lt 300 ]; do
      sleep 0.2
      kill -INT $load 2> /dev/null || break
      sent=$((sent + 1))
    done
    [ $sent -gt 1 ] || fail "one Ctrl-C ended a load waiting for its next entry at once"
  else
    kill -KILL $load 2> /dev/null || true
  fi
  expect 130 "load ended by a second Ctrl-C" wait $load
  kill -0 $writer 2> /dev/null || fail "the second Ctrl-C did not end the load at once"
  : > ended
  wait $writer || true
  [ "$(w find int.dat 京 --limit 1)" = "" ] || fail "the stopped loads left entries"

  # The same input gives the same dumps on Linux and here.
  if [ -n "$linux_tool" ]; then
    "$linux_tool" create -q linux.dat && "$linux_tool" load -q linux.dat "$sample" &&
      "$linux_tool" load -q linux.dat binary.tsv || fail "the Linux tool's load"
    "$linux_tool" dump linux.dat --format export | cmp -s - t.exp || fail "Linux and Windows exports differ"
    "$linux_tool" dump linux.dat | cmp -s - t.tsv || fail "Linux and Windows text dumps differ"
  fi
}

# lkup_system_code_page.exe is lkup.exe without its manifest: in the
# system's code page, as on a Windows older than 10 1903.  Under a
# Japanese locale that is CP932, and the tool takes and writes CP932 text
# as in a Shift-JIS locale, names included.  Wine takes the code page from
# the locale's name and reads host names in its character set, so the
# locale must exist: it is made here (LOCPATH), or the part is skipped.
system_code_page() {
  if ! localedef -i ja_JP -f UTF-8 "$run/ja_JP.UTF-8" > /dev/null 2>&1; then
    echo "skipped: localedef cannot make ja_JP.UTF-8 (the locales package)"
    exit 77
  fi
  export LOCPATH=$run LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
  s() { "$wine" "$bin/lkup_system_code_page.exe" "$@"; }
  iconv -f UTF-8 -t CP932 "$sample" > sjis.tsv
  s create -q 辞書.dat && s load -q 辞書.dat sjis.tsv || fail "load of CP932 text into 辞書.dat"
  [ -f 辞書.dat ] || fail "辞書.dat is not on the disk under its name: $(ls)"
  out=$(s find 辞書.dat 東京 | iconv -f CP932 -t UTF-8)
  [ "$out" = "$(grep '^東京' "$sample")" ] || fail "find 東京 in CP932: $out"
  # The same records as lkup.exe makes of the UTF-8 text.
  w create -q utf8.dat && w load -q utf8.dat "$sample" || fail "lkup.exe's load"
  w dump utf8.dat --format export > utf8.exp
  s dump 辞書.dat --format export | cmp -s - utf8.exp || fail "CP932 and UTF-8 loads differ"
}

"$part"
[ "$failures" = 0 ] || exit 1
echo "lkup.exe under Wine, $part: every check passed"
