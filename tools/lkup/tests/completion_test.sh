#!/usr/bin/env bash
# The bash completion of lkup, run as bash runs it on a Tab: each line of
# the table is what was typed and the words it must offer.  Skipped (77)
# without the bash-completion package, whose helpers it uses.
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
  local got="${COMPREPLY[*]}" want="$*"
  if [ "$got" != "$want" ]; then
    echo "completion of '$typed': got '$got', want '$want'" >&2
    failures=$((failures + 1))
  fi
}

offers "lkup " create load find dump info check help
offers "lkup f" find
offers "lkup --r" --raw
offers "lkup find words.dat --t" --trace
offers "lkup find words.dat -" --kind --exact --key1 --key2 --limit --json --quiet --trace --help
offers "lkup load words.dat --format " tsv export
offers "lkup --raw load words.dat --progress a" auto always
offers "lkup dump words.dat --key " 0 1 2
offers "lkup help d" dump
[ "$failures" = 0 ] && echo "completion: ok"
exit $((failures != 0))
