#!/usr/bin/env bash
# Prints the commands that "zelk --help" lists, one a line: the lines that
# are indented by two spaces and hold a word, not an option, alone or
# followed by two spaces and its description (as CLI11 lays them out).
# Usage: help_commands.sh <zelk>
set -euo pipefail
help=$("$1" --help)
sed -n 's/^  \([a-z][a-z0-9_-]*\)\(  .*\)\{0,1\}$/\1/p' <<<"$help"
