#!/bin/sh
# Builds the manual page from its scdoc source.
# Usage: man-page.sh SCDOC SOURCE OUTPUT SOURCE_TREE
# The page is dated by SOURCE_DATE_EPOCH or, when that is unset, by the
# commit's time, so two builds of one commit make the same page. scdoc turns
# hyphenation off before .TH, which turns it on again: .nh and .ad l move
# after .TH, so that no option or member name is split across lines.
set -eu
scdoc=$1 source=$2 output=$3 tree=$4
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$tree" log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=
fi
if [ -n "$SOURCE_DATE_EPOCH" ]; then export SOURCE_DATE_EPOCH; else unset SOURCE_DATE_EPOCH; fi
"$scdoc" <"$source" |
  sed -e '/^\.nh$/d' -e '/^\.ad l$/d' -e '/^\.TH /s/$/\n.nh\n.ad l/' >"$output.tmp"
mv "$output.tmp" "$output"
