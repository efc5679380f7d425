#!/usr/bin/env bash
# Fails when a C++ file of the tree is not in the style of .clang-format, or when an
# include climbs out of its folder ("../"), which would get round the layers' include roots.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
status=0
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format: run 'clang-format -i' on the files above" >&2
  status=1
fi
if grep -n '^#include "\.\./' "${files[@]}"; then
  echo "check-format: include by the library's path, not by '../'" >&2
  status=1
fi
exit $status
