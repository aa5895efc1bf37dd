#!/usr/bin/env bash
# Checks the bash completion of orvallinectl: verbs, each verb's options, files for add.
set -u
source "$1"
fail=0
expect() {  # expect "WORDS TYPED" "EXPECTED COMPLETIONS"
  local line=$1 want=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _orvallinectl
  local got="${COMPREPLY[*]}"
  if [[ $got != "$want" ]]; then
    echo "'$line': got '$got', want '$want'"
    fail=1
  fi
}
expect "orvallinectl ser" "server server-key"
expect "orvallinectl --json c" "clients check"
expect "orvallinectl server " "start stop"
expect "orvallinectl server stop --w" "--wait"
expect "orvallinectl clients --s" "--server --sort"
expect "orvallinectl remove PALVEX --a" "--all"
expect "orvallinectl status --server " ""
cd "$(mktemp -d)" && touch PALVEX3400UP3300.exe
expect "orvallinectl add PAL" "PALVEX3400UP3300.exe"
exit $fail
