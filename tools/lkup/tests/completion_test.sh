#!/usr/bin/env bash
# The bash completion of lkup, run as bash runs it on a Tab: each line of
# the table is what was typed and the words it must offer; then every
# command and long option the program's own help lists ($2, the built lkup)
# must be offered.  Skipped (77) without the bash-completion package, whose
# helpers it uses.
set -u
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "skipped: $framework is missing (package bash-completion)"; exit 77; }
# shellcheck disable=SC1090
source "$framework"
source "$1"

# offers "TYPED" WORDS...: completing the last word of TYPED offers WORDS.
failures=0
offers() {
  local typed=$1; shift
  read -r -a COMP_WORDS <<< "$typed"
  [[ $typed == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$typed
  COMP_POINT=${#typed}
  COMPREPLY=()
  _lkup lkup "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  # In sorted order, as bash shows them (file names come in directory order).
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
  want=$(printf '%s\n' "$@" | sort | paste -sd ' ')
  if [ "$got" != "$want" ]; then
    echo "completion of '$typed': got '$got', want '$want'" >&2
    failures=$((failures + 1))
  fi
}

offers "lkup " create load find dump info check copy replace salvage help
offers "lkup s" salvage
offers "lkup load w.dat --w" --wait
offers "lkup load w.dat --wait " ''
offers "lkup salvage bad.dat -" --format --help
offers "lkup info w.dat -" --json --help
offers "lkup f" find
offers "lkup --r" --raw
offers "lkup find words.dat --t" --trace
offers "lkup find words.dat -" --kind --exact --key1 --key2 --limit --json --quiet --trace --help
offers "lkup load words.dat --format " tsv export
offers "lkup --raw load words.dat --progress a" auto always
offers "lkup dump words.dat --key " 0 1 2
offers "lkup help d" dump

# File names: an entry file's lock file and an unfinished create's leftovers
# are never offered (offers runs in the directory made here).
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
touch "$dir/w.dat" "$dir/w.dat-lock" "$dir/w.dat.creating.123.1" "$dir/w.dat.creating.123.1-lock" \
  "$dir/words.tsv"
cd "$dir" || exit 1
offers "lkup load w.d" w.dat
offers "lkup find w" w.dat words.tsv
offers "lkup create w.dat.c" ''
cd - >/dev/null || exit 1

# Every command and option of the program itself.
if [ $# -ge 2 ]; then
  lkup=$2
  commands=$("$lkup" --help | sed -n '/^Subcommands:/,$s/^  \([a-z][a-z]*\) .*/\1/p' | sort)
  [ -n "$commands" ] || { echo "no commands in lkup --help" >&2; failures=$((failures + 1)); }
  for command in $commands; do
    offers "lkup $command" "$command"
    [ "$command" = help ] && continue
    mapfile -t options < <("$lkup" "$command" --help |
      sed -n '/^Options:/,/^$/s/^  \(-[a-z],\)\{0,1\}\(--[a-z][a-z0-9-]*\).*/\2/p')
    offers "lkup $command w.dat -" "${options[@]}"
  done
fi
[ "$failures" = 0 ] && echo "completion: ok"
exit $((failures != 0))
