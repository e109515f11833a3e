#!/bin/sh
# A script for the shell's system tests: FILE WORD... writes a line for
# each word, then two more, to FILE and shows it; without words it says so
# on standard error and exits 3.
out=$1
shift
echo "$# words for $out"
if [ $# -eq 0 ]; then
	echo "nothing to write" >&2
	exit 3
fi
: >"$out"
while [ $# -gt 0 ]; do
	echo "word: $1" >>$out
	shift
done
for w in first second; do
	echo "$w line" >>"$out"
done
cat "$out"
