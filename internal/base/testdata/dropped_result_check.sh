#!/usr/bin/env bash
# Compiles dropped_result.cpp and checks that the compiler warns of a dropped
# Result on exactly the lines marked "// warns".
# Usage: dropped_result_check.sh <c++ compiler> <source root>
set -uo pipefail
cxx=$1 root=$2
src=$root/internal/base/testdata/dropped_result.cpp
out=$("$cxx" -std=c++23 -fsyntax-only -Wunused-result -I"$root" "$src" 2>&1)
rc=$?
if [ $rc -ne 0 ]; then
  echo "the example does not compile:"; echo "$out"; exit 1
fi
got=$(printf '%s\n' "$out" | grep -E 'dropped_result\.cpp:[0-9]+:[0-9]+: warning: ignoring return(ed)? value' |
  sed -E 's/.*dropped_result\.cpp:([0-9]+):.*/\1/' | sort -n | uniq | tr '\n' ' ')
want=$(grep -n '// warns$' "$src" | cut -d: -f1 | tr '\n' ' ')
echo "warned on lines: $got"
echo "marked lines:    $want"
[ "$got" = "$want" ] || { echo "the warnings do not fit the marked lines:"; echo "$out"; exit 1; }
