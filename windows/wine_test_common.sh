# Sourced by the Wine tests here, after their fail(): a Wine session that
# leaves this test's streams alone, and waits for a sign that a program
# under Wine has come to the point a case needs, rather than for a time a
# slow or busy machine may outlast (a Wine program may take seconds to
# start there).

# start_wine_session WINE PROGRAM...: a Wine server that stays 5 s after
# the last program ("-p5", not "-p 5", which is "-p", for ever), and the
# processes Wine starts for a session (services.exe and the like), started
# by PROGRAM with none of this test's streams.  They keep the streams of
# the program that started them open for as long as the server lives,
# which the other Wine tests may keep going for minutes, and CTest would
# wait for their end until then.
start_wine_session() {
  wineserver=$(dirname "$(command -v "$1")")/wineserver
  [ ! -x "$wineserver" ] || "$wineserver" -p5 < /dev/null > /dev/null 2>&1 || true
  "$@" < /dev/null > /dev/null 2>&1 || true
}

# wait_for WHAT PID CHECK...: runs CHECK every 0.1 s until it succeeds;
# false, with a FAIL line, once PID has ended without it or after 600
# tries (60 s at least).
wait_for() {
  wait_what=$1 wait_pid=$2
  shift 2
  wait_tries=0
  until "$@"; do
    if ! kill -0 "$wait_pid" 2> /dev/null; then
      fail "$wait_what: the process ended first"
      return 1
    fi
    wait_tries=$((wait_tries + 1))
    if [ "$wait_tries" -ge 600 ]; then
      fail "$wait_what: not so after 60 s"
      return 1
    fi
    sleep 0.1
  done
}

# lines_at_least N FILE: FILE has N lines or more.
lines_at_least() { [ -f "$2" ] && [ "$(wc -l < "$2")" -ge "$1" ]; }

# has_open PID PATH: the process has the file PATH open.
has_open() {
  for open_fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$open_fd" 2> /dev/null)" != "$2" ] || return 0
  done
  return 1
}

# reads_pipe PID PIPE FILE: the program (past Wine's start: it has the
# file FILE open) sleeps in a read(2) (3 on i386, 0 on x86-64) of a
# descriptor for the named pipe PIPE, so it has taken everything written
# to PIPE so far and waits for more.  Where the kernel shows no thread's
# system call (/proc/PID/task/*/syscall), having FILE open is the sign.
reads_pipe() {
  has_open "$1" "$3" || return 1
  pipe_shown=
  for call in /proc/"$1"/task/*/syscall; do
    read -r call_number call_fd _ 2> /dev/null < "$call" || continue
    pipe_shown=1
    case $call_number in
      0 | 3) [ "$(readlink "/proc/$1/fd/$((call_fd))" 2> /dev/null)" = "$2" ] && return 0 ;;
    esac
  done
  [ -z "$pipe_shown" ]
}
