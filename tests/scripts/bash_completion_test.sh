#!/usr/bin/env bash
# Sources the bash completion and checks the candidates it offers for
# command lines, with a private home that holds two perches.
# Usage: bash_completion_test.sh <zelk> <completion script>
set -uo pipefail
zelk=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(dirname "$0")
# shellcheck source=/dev/null
source "$2"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export DRAV_HOME=$home
mkdir -p "$home/nestory/alpha" "$home/nestory/bravo two"
# The zelk under test answers to "zelk".
PATH=$(dirname "$zelk"):$PATH
[[ $(command -v zelk) == "$zelk" ]] || { echo "FAIL: zelk is not $zelk" >&2; exit 1; }

failed=0
# Candidates for a line; the word under the cursor is the last one, empty
# after a trailing space.
candidates() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$1
  COMP_POINT=${#1}
  COMPREPLY=()
  _zelk
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ' -
}
expect() {  # line expected
  local got
  got=$(candidates "$1")
  if [[ $got != "$2" ]]; then
    echo "FAIL: '$1<TAB>' offers [$got], expected [$2]" >&2
    failed=1
  fi
}

expect "zelk send " "alpha bravo two"
expect "zelk send al" "alpha"
expect "zelk send --from " "alpha bravo two"
expect "zelk send --to alpha --to " "alpha bravo two"
expect "zelk send alpha " ""
expect "zelk send --to alpha " ""
expect "zelk pulse --" "--all --at --cancel --help --in --match"
expect "zelk pulse alpha --in " ""
expect "zelk pulses " "alpha bravo two"
expect "zelk status b" "bravo two"
expect "zelk stop --wait 3 " "alpha bravo two"
expect "zelk agents " ""
expect "zelk agents --" "--help --json --no-legend --prune"
expect "zelk pulses --" "--all --help --json --no-legend"
expect "zelk poll --" "--deliver-once --force --help --live --poll-ms --psyche --pulse-secs --session-id"
expect "zelk --" "--help --version"
expect "zelk pu" "pulse pulses"

# Every command that zelk --help lists, and no hidden one.
top=" $(candidates "zelk ") "
[[ $top != *" __ids "* ]] || { echo "FAIL: the hidden __ids is offered" >&2; failed=1; }
commands=$(bash "$here/help_commands.sh" "$zelk")
[[ -n $commands ]] || { echo "FAIL: found no command in zelk --help" >&2; failed=1; }
for command in $commands; do
  if [[ $top != *" $command "* ]]; then
    echo "FAIL: 'zelk <TAB>' does not offer $command (offers:$top)" >&2
    failed=1
  fi
done
((failed == 0)) && echo "bash completion: all candidates as expected"
exit $failed
