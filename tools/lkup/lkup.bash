# bash completion for lkup: the commands, each command's options and their
# values, and file names for the rest (not an entry file's lock file, nor
# the leftovers of an unfinished create).
_lkup() {
  local cur prev words cword
  _init_completion || return

  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      create|load|find|dump|info|check|copy|replace|salvage|help) command=${words[i]}; break ;;
    esac
  done

  case $prev in
    --format) COMPREPLY=($(compgen -W 'tsv export' -- "$cur")); return ;;
    --progress) COMPREPLY=($(compgen -W 'auto always never' -- "$cur")); return ;;
    --key) COMPREPLY=($(compgen -W '0 1 2' -- "$cur")); return ;;
    --kind|--limit|--key1|--key2|--wait) return ;;
  esac

  local commands='create load find dump info check copy replace salvage help' options
  case $command in
    "") options='--raw --version --help'
        [[ $cur == -* ]] || { COMPREPLY=($(compgen -W "$commands" -- "$cur")); return; } ;;
    create) options='--force --quiet --help' ;;
    load) options='--format --progress --wait --quiet --help' ;;
    find) options='--kind --exact --key1 --key2 --limit --json --quiet --trace --help' ;;
    dump) options='--key --format --json --help' ;;
    info|check) options='--json --help' ;;
    salvage) options='--format --help' ;;
    copy|replace) options='--help' ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    _filedir
    local kept=() name
    for name in "${COMPREPLY[@]}"; do
      [[ $name == *-lock || $name == *.creating.* ]] || kept+=("$name")
    done
    COMPREPLY=("${kept[@]}")
  fi
} &&
  complete -F _lkup lkup
