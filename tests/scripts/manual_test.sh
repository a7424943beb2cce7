#!/usr/bin/env bash
# The manual page renders with man -l without warnings, has its sections,
# and has a heading "zelk <command>" for every command that zelk --help
# lists, so a command added without documentation fails here.
# Usage: manual_test.sh <zelk> <zelk.1>
set -uo pipefail
zelk=$1
page=$2
here=$(dirname "$0")
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

[[ -s $page ]] || { echo "FAIL: no manual page at $page" >&2; exit 1; }
text=$(MANWIDTH=80 MANPAGER=cat PAGER=cat man --warnings -l "$page" 2>"$page.warnings")
status=$?
((status == 0)) || fail "man -l ended with status $status"
[[ ! -s $page.warnings ]] || fail "man -l warned: $(cat "$page.warnings")"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "EXIT STATUS" \
               ENVIRONMENT FILES EVENTS EXAMPLES; do
  grep -q "^$section\$" <<<"$text" || fail "no section $section"
done
for word in DRAV_HOME DRAV_TRACE NO_COLOR LOCALAPPDATA USERPROFILE \
            XDG_DATA_HOME .idle-ready .has-messages .stop EVENT-PART 101 \
            spool.drain.lock .json.lock spool.db-wal listener.lock \
            /usr/share/doc/zelk/README.md; do
  grep -qF -- "$word" <<<"$text" || fail "the manual never mentions $word"
done

# At 80 columns no word is hyphenated across two lines: an option or member
# name split there can be neither searched for nor copied. In a UTF-8 locale
# groff marks such a break with U+2010.
utf8_text=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat man -l "$page" 2>/dev/null)
if split=$(grep -n $'\u2010$' <<<"$utf8_text"); then
  fail "words hyphenated at 80 columns: $split"
fi

commands=$(bash "$here/help_commands.sh" "$zelk") || fail "zelk --help failed"
[[ -n $commands ]] || fail "found no command in zelk --help"
while read -r command; do
  [[ -n $command ]] || continue
  grep -qE "^\.SS \"?zelk $command\"?\$" "$page" ||
    fail "no heading \"zelk $command\" in the manual"
done <<<"$commands"
((failed == 0)) && echo "manual: $(wc -l <<<"$commands") commands documented"
exit $failed
