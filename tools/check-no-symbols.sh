#!/bin/bash
# Fails when the program links code it must not: any symbol whose demangled
# name holds one of the given texts (a namespace such as "quorvane::imagerepo::").
# Usage: check-no-symbols.sh PROGRAM TEXT...
set -euo pipefail
program=$1
shift
if ! command -v nm >/dev/null; then
  echo "nm is missing: install binutils (tools/deps/build.txt)" >&2
  exit 1
fi
symbols=$(nm -C "$program")
if [ -z "$symbols" ]; then
  echo "$program has no symbol table to check" >&2
  exit 1
fi
found=0
for text in "$@"; do
  hits=$(grep -F -e "$text" <<<"$symbols" || true)
  if [ -n "$hits" ]; then
    echo "$program links code of $text:" >&2
    head -n 5 <<<"$hits" >&2
    found=1
  fi
done
if [ "$found" -ne 0 ]; then
  exit 1
fi
echo "$program links none of: $*"
