# bash completion for orvallinectl. Source it, or install it as
# /usr/share/bash-completion/completions/orvallinectl.
_orvallinectl() {
  local cur prev verb i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  verb=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) verb=${COMP_WORDS[i]}; break ;;
    esac
  done
  case $prev in
    --server | --sort | --wait) return 0 ;;
  esac
  if [[ -z $verb ]]; then
    COMPREPLY=($(compgen -W "status clients updates add remove check server server-key help --json --help" -- "$cur"))
    return 0
  fi
  case $verb in
    status) COMPREPLY=($(compgen -W "--server --json --help" -- "$cur")) ;;
    clients) COMPREPLY=($(compgen -W "--server --sort --descending --json --help" -- "$cur")) ;;
    updates | check) COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
    add)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--overwrite --yes --json --help" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    remove) COMPREPLY=($(compgen -W "--all --yes --json --help" -- "$cur")) ;;
    server)
      if [[ ${COMP_WORDS[*]} == *" start"* || ${COMP_WORDS[*]} == *" stop"* ]]; then
        COMPREPLY=($(compgen -W "--wait --json --help" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "start stop" -- "$cur"))
      fi
      ;;
    help) COMPREPLY=($(compgen -W "status clients updates add remove check server server-key" -- "$cur")) ;;
    server-key) COMPREPLY=($(compgen -W "--help" -- "$cur")) ;;
  esac
  return 0
}
complete -o filenames -F _orvallinectl orvallinectl
