# bash completion for lkup: the commands, each command's options and their
# values, and file names for the rest.
_lkup() {
  local cur prev words cword
  _init_completion || return

  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      create|load|find|dump|info|check|help) command=${words[i]}; break ;;
    esac
  done

  case $prev in
    --format) COMPREPLY=($(compgen -W 'tsv export' -- "$cur")); return ;;
    --progress) COMPREPLY=($(compgen -W 'auto always never' -- "$cur")); return ;;
    --key) COMPREPLY=($(compgen -W '0 1 2' -- "$cur")); return ;;
    --kind|--limit|--key1|--key2) return ;;
  esac

  local options
  case $command in
    "") options='--raw --version --help'
        [[ $cur == -* ]] || { COMPREPLY=($(compgen -W 'create load find dump info check help' -- "$cur")); return; } ;;
    create) options='--force --quiet --help' ;;
    load) options='--format --progress --quiet --help' ;;
    find) options='--kind --exact --key1 --key2 --limit --json --quiet --trace --help' ;;
    dump) options='--key --format --json --help' ;;
    info|check) options='--help' ;;
    help) COMPREPLY=($(compgen -W 'create load find dump info check help' -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    _filedir
  fi
} &&
  complete -F _lkup lkup
